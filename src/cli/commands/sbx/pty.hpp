#pragma once

// `qm sbx pty`: the group of ls, attach and rm, the PTY sessions of a sandbox.

#include "cli/command.hpp"

namespace qm::cli::sbx {

Command pty_command();
[[nodiscard]] ReadResult read_pty(Matches& matches);

}  // namespace qm::cli::sbx
