#pragma once

// The names of the organization and project a credential is scoped to, looked up for display.

#include <optional>
#include <string>

#include "cli/context.hpp"

namespace qm::cli {

struct ProjectNames {
  std::optional<std::string> organization_name;
  std::optional<std::string> project_name;
};

// The names of an organization and project; nothing when either id is missing or the lookup
// fails in any way.
std::optional<ProjectNames> fetch_project_names(const CliContext& ctx,
                                                const std::optional<std::string>& organization,
                                                const std::optional<std::string>& project);

}  // namespace qm::cli
