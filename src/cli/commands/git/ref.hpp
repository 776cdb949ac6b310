#pragma once

// `qm git ref`: the group of ls, the refs of a repository.

#include "cli/command.hpp"

namespace qm::cli::git {

Command ref_command();
[[nodiscard]] ReadResult read_ref(Matches& matches);

}  // namespace qm::cli::git
