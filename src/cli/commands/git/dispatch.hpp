#pragma once

// `qm git`: the group of Git repository commands with its nested groups `repo`,
// `branch`, `ref` and `op`. Every git command needs the project context.

#include "cli/command.hpp"

namespace qm::cli::git {

Command git_command();
[[nodiscard]] ReadResult read_git(Matches& matches);

}  // namespace qm::cli::git
