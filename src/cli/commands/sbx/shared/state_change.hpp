#pragma once

// The request-then-wait pattern of a sandbox's life-state changes (suspend and resume).

#include <chrono>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace qm::cli::sbx {

// The words of one life-state change of a sandbox.
struct StateChange {
  std::string_view action;           // path suffix: "suspend"
  std::string_view progress;         // "Suspending sandbox {}...\n"
  std::string_view wanted_status;    // "suspended"
  std::string_view spinner_message;  // "Waiting for sandbox to suspend"
  std::chrono::seconds limit{120};
  std::string_view done;     // "Sandbox {} suspended.\n"
  std::string_view failure;  // "failed to suspend sandbox"
};

// The grammar of suspend and resume: a sandbox and --no-wait.
Command state_change_command(std::string name, std::string about, std::string group,
                             std::string no_wait_help);

// Asks the control plane for the change, optionally waits for its status, and reports.
[[nodiscard]] Outcome run_state_change(CliContext& context, const Io& io,
                                       std::string_view sandbox_id, bool wait,
                                       const StateChange& change);

}  // namespace qm::cli::sbx
