/*
 * Suspends one sandbox by supplying the particulars of a state change whose grammar and course are
 * shared. The reader asks for "sandbox_id" and "no_wait", names that must match those set up by
 * `state_change_command`.
 */
#include "cli/commands/sbx/suspend.hpp"

#include <chrono>

#include "cli/commands/sbx/shared/state_change.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command suspend_command() {
  return state_change_command("suspend", "Suspend a running sandbox", "Suspend",
                              "Return immediately after sending the suspend request instead of "
                              "waiting for the sandbox to be suspended");
}

std::expected<SuspendOptions, std::string> read_suspend(Matches& matches) {
  Reader r(matches);
  SuspendOptions v{.sandbox_id = r.required("sandbox_id"), .no_wait = r.flag("no_wait")};
  return r.finish(std::move(v));
}

Outcome run_suspend(CliContext& context, const SuspendOptions& options, const Io& io) {
  // The entries are positional and must keep the order of the members of `StateChange`.
  static constexpr StateChange kSuspend{
      "suspend",
      "Suspending sandbox {}...\n",
      "suspended",
      "Waiting for sandbox to suspend",
      std::chrono::seconds(120),
      "Sandbox {} suspended.\n",
      "failed to suspend sandbox",
  };
  // The flag is turned round: without it `no_wait` is false and true is passed.
  return run_state_change(context, io, options.sandbox_id, !options.no_wait, kSuspend);
}

}  // namespace qm::cli::sbx
