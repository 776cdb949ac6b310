#pragma once

// Runs the one command of a run: the guard it needs, then its handler, whose result is
// returned unchanged.

#include "cli/command.hpp"

namespace qm::cli {

[[nodiscard]] Outcome dispatch_command(const ParsedCommand& command, CliContext& context,
                                       const Io& io);

}  // namespace qm::cli
