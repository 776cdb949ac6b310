/*
 * Removes the listed PTY sessions through `run_pty_remove`, which reports by way of a sink from
 * `printing_through`. The sink stays in its default text mode, as this command has no JSON form,
 * and a failed print becomes the outcome only if the removal itself succeeded.
 */
#include "cli/commands/sbx/pty/rm.hpp"

#include "cli/commands/sbx/pty/printing.hpp"
#include "cli/commands/sbx/session/session_commands.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command pty_rm_command() {
  return leaf("rm", "Remove one or more PTY sessions", "Rm",
              {sandbox_id(), list_positional("session_ids", "PTY session IDs")});
}

std::expected<PtyRmOptions, std::string> read_pty_rm(Matches& matches) {
  Reader r(matches);
  PtyRmOptions v{.sandbox_id = r.required("sandbox_id"), .session_ids = r.list("session_ids")};
  return r.finish(std::move(v));
}

Outcome run_pty_rm(CliContext& context, const PtyRmOptions& options, const Io& io) {
  return printing_through(io, [&](const auto& out) {
    return run_pty_remove(context, options.sandbox_id, options.session_ids, out);
  });
}

}  // namespace qm::cli::sbx
