#pragma once

// `qm git op`: the group of ls, the operation log of a repository.

#include "cli/command.hpp"

namespace qm::cli::git {

Command op_command();
[[nodiscard]] ReadResult read_op(Matches& matches);

}  // namespace qm::cli::git
