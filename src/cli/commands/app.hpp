#pragma once

// `qm app`: the application commands (new, deploy, cron, ls) as one group.

#include "cli/command.hpp"

namespace qm::cli {

Command app_command();
[[nodiscard]] ReadResult read_app(Matches& matches);

}  // namespace qm::cli
