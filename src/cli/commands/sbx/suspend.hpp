#pragma once

// `qm sbx suspend`, and the request-then-wait pattern that `qm sbx resume` shares with it.

#include <chrono>
#include <expected>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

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

// Asks the control plane for the change, optionally waits for its status, and reports.
std::expected<void, CliError> run_state_change(const CliContext& context,
                                               std::string_view sandbox_id, bool wait,
                                               const StateChange& change);

std::expected<void, CliError> run_sbx_suspend(const CliContext& context,
                                              std::string_view sandbox_id, bool wait);

}  // namespace qm::cli
