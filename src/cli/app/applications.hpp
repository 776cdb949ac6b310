#pragma once

// What `qm ls` prints for the applications endpoint's reply: a table of the live
// applications with a count and, with an organization and a project, the console link.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"

namespace qm::cli::app {

// "created_at" in milliseconds since the epoch, shown in UTC to the second; "-" for anything
// that is not such an integer.
std::string deployed_at(const nlohmann::json& item);

// The whole standard-output text for one reply body. The rows are charged against `limit`,
// what the reply may make qm hold (`ReplyTable`, as "failed to list applications").
[[nodiscard]] std::expected<std::string, CliError> render_applications(
    const nlohmann::json& body, std::string_view cloud_url,
    const std::optional<std::string>& organization, const std::optional<std::string>& project,
    std::size_t limit);

}  // namespace qm::cli::app
