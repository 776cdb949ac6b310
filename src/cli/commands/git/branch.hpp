#pragma once

// `qm git branch`: the group of ls and rm, the branches of a repository.

#include "cli/command.hpp"

namespace qm::cli::git {

Command branch_command();
[[nodiscard]] ReadResult read_branch(Matches& matches);

}  // namespace qm::cli::git
