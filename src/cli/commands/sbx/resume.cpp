/*
 * Resumes a sandbox by describing the change in a `StateChange` and leaving the request, messages
 * and waiting to `run_state_change`.
 */
#include "cli/commands/sbx/resume.hpp"

#include "cli/commands/sbx/shared/state_change.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command resume_command() {
  return state_change_command("resume", "Resume a suspended sandbox", "Resume",
                              "Return immediately after sending the resume request instead of "
                              "waiting for the sandbox to be running");
}

std::expected<ResumeOptions, std::string> read_resume(Matches& matches) {
  Reader r(matches);
  ResumeOptions v{.sandbox_id = r.required("sandbox_id"), .no_wait = r.flag("no_wait")};
  return r.finish(std::move(v));
}

Outcome run_resume(CliContext& context, const ResumeOptions& options, const Io& io) {
  // The initializers are positional, so their order must follow the fields of `StateChange`.
  // "running" is the state waited for, with a limit of 120 seconds.
  static constexpr StateChange kResume{
      "resume",
      "Resuming sandbox {}...\n",
      "running",
      "Waiting for sandbox to resume",
      std::chrono::seconds(120),
      "Sandbox {} is running.\n",
      "failed to resume sandbox",
  };
  // The option says not to wait while the parameter says to wait, hence the negation.
  return run_state_change(context, io, options.sandbox_id, !options.no_wait, kResume);
}

}  // namespace qm::cli::sbx
