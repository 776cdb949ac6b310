#pragma once

// The text of `qm sbx describe`: the aligned detail lines of a sandbox record (live or
// archived) and the OpenSSH client block that reaches it.

#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands/sbx/shared/values.hpp"

namespace qm::cli::sbx {

// The detail lines; an archived record adds its "Archived:" line.
std::string sandbox_details_text(const nlohmann::json& record, bool archived, Timestamp now);
std::string ssh_config_text(const nlohmann::json& record);

}  // namespace qm::cli::sbx
