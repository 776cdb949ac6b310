#include "cli/commands/sbx/pty/attach.hpp"

#include "cli/commands/sbx/session/session_commands.hpp"
#include "cli/grammar_builders.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli::sbx {

using namespace grammar;

// The token is optional: a secret typed on the command line is visible to other local users
// and stays in the shell history, so the handler falls back to the cached one.
Command pty_attach_command() {
  return leaf("attach", "Attach to an existing PTY session", "Attach",
              {sandbox_id(), required_positional("session_id", "PTY session ID"),
               option("token", "token", "PTY token returned when the session was created")});
}

std::expected<PtyAttachOptions, std::string> read_pty_attach(Matches& matches) {
  Reader r(matches);
  PtyAttachOptions v{.sandbox_id = r.required("sandbox_id"),
                     .session_id = r.required("session_id"),
                     .token = r.optional("token")};
  return r.finish(std::move(v));
}

Outcome run_pty_attach(CliContext& context, const PtyAttachOptions& options, const Io&) {
  return run_pty_attach_session(context, options.sandbox_id, options.session_id, options.token,
                                support::stdin_is_terminal());
}

}  // namespace qm::cli::sbx
