#pragma once

// `qm sbx port`: the group of ls, expose and rm, the ports a sandbox exposes through its proxy.

#include "cli/command.hpp"

namespace qm::cli::sbx {

Command port_command();
[[nodiscard]] ReadResult read_port(Matches& matches);

}  // namespace qm::cli::sbx
