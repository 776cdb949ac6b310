#pragma once

// The browser device-code login: start, count-down, browser, polling, token exchange,
// storage of the token, and the offer to set up the project.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/io.hpp"

namespace qm::cli {

struct LoginResult {
  std::string token;
  std::optional<std::string> organization;
  std::optional<std::string> project;
};

// Runs the whole login and stores the token for the context's API URL. The context is only
// read. With `offer_project_setup`, a login that leaves organization or project unknown runs
// the project set-up; its failure does not fail the login. What it says goes to `io`'s
// standard error, and its lines are drawn for a terminal when `io` has one there.
[[nodiscard]] std::expected<LoginResult, CliError> login_flow(const CliContext& ctx,
                                                              bool offer_project_setup,
                                                              const Io& io);

// The start request's body: client version, operating system and, when usable, the machine's
// name (trimmed; left out when empty or not UTF-8), as compact JSON.
std::string login_start_body(std::string_view node_name);

// "{cloud_url}/cli/login?user_code={}" with the code percent-encoded.
std::string login_page_url(std::string_view cloud_url, std::string_view user_code);

}  // namespace qm::cli
