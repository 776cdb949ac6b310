#pragma once

// `qm git repo` (hidden): the repository commands create, ls, rm, fork, archive and restore
// again, each in its own file pair beside this one.

#include "cli/command.hpp"

namespace qm::cli::git {

Command repo_command();
[[nodiscard]] ReadResult read_repo(Matches& matches);

}  // namespace qm::cli::git
