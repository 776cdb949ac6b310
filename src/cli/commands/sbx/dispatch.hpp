#pragma once

// `qm sbx`: the group of sandbox commands, with the nested groups `image` and `fs`. Every
// sandbox command needs the project context unless its record chooses otherwise.

#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

// The entries of the group and of its nested groups, in help order.
const std::vector<CommandEntry>& sbx_commands();
const std::vector<CommandEntry>& image_commands();
const std::vector<CommandEntry>& fs_commands();

Command sbx_command();
[[nodiscard]] ReadResult read_sbx(Matches& matches);

}  // namespace qm::cli::sbx
