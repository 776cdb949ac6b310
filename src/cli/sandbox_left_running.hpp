#pragma once

// The line for a sandbox an interrupted command could not remove, shared by the sandbox
// commands and the image builder.

#include <string>
#include <string_view>

namespace qm::cli {

// The sandbox's ID and the command that removes it.
std::string sandbox_left_running_line(std::string_view sandbox_id);

}  // namespace qm::cli
