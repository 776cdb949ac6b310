#pragma once

// `qm sbx`: the group of sandbox commands, with the nested groups `image` and `fs`. Every
// sandbox command needs the project context unless its record chooses otherwise.

#include "cli/command.hpp"

namespace qm::cli::sbx {

Command sbx_command();
[[nodiscard]] ReadResult read_sbx(Matches& matches);

}  // namespace qm::cli::sbx
