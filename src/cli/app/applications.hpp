#pragma once

// What `qm ls` prints for the applications endpoint's reply: a table of the live
// applications with a count and, with an organization and a project, the console link.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qm::cli::app {

// "created_at" in milliseconds since the epoch, shown in UTC to the second; "-" for anything
// that is not such an integer.
std::string deployed_at(const nlohmann::json& item);

// The whole standard-output text for one reply body.
std::string render_applications(const nlohmann::json& body, std::string_view cloud_url,
                                const std::optional<std::string>& organization,
                                const std::optional<std::string>& project);

}  // namespace qm::cli::app
