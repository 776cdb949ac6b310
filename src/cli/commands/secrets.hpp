#pragma once

// `qm secrets`: the group of ls, set and rm, the secrets of the project, and what they share.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "sdk/error.hpp"
#include "sdk/secrets.hpp"

namespace qm::cli {

// The group: its grammar and the reading of its matches (the project context is needed).
Command secrets_command();
[[nodiscard]] ReadResult read_secrets(Matches& matches);

// The organization and project ids of the context, or the `Auth` error that names the first
// one missing.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, CliError> require_org_and_project(
    const CliContext& context);
// Every secret of the project, following the listing's pages to the end; `row_limit`, where
// given, gets what the pages read may make qm hold (`reply_memory_limit`).
[[nodiscard]] std::expected<std::vector<sdk::secrets::Secret>, CliError> fetch_secrets(
    const CliContext& context, std::size_t* row_limit = nullptr);
// The library's refusal of the credential (`Auth`: what to set or run), or nothing for any
// other failure.
[[nodiscard]] std::optional<CliError> secrets_credential_error(const sdk::SdkError& error);
// "1 secret{what}" or "N secrets{what}", with its newline.
std::string secrets_count_line(std::size_t n, std::string_view what);

}  // namespace qm::cli
