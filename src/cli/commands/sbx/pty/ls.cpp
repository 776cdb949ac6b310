/*
 * Lists PTY sessions by running `run_pty_list` with a sink that `printing_through` supplies.
 */
#include "cli/commands/sbx/pty/ls.hpp"

#include "cli/commands/sbx/pty/printing.hpp"
#include "cli/commands/sbx/session/session_commands.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command pty_ls_command() {
  return leaf("ls", "List PTY sessions for a sandbox", "Ls",
              {sandbox_id(), flag("output_json", "json",
                                  "Emit JSON suitable for scripting. Includes the full token")});
}

std::expected<PtyLsOptions, std::string> read_pty_ls(Matches& matches) {
  Reader r(matches);
  PtyLsOptions v{.sandbox_id = r.required("sandbox_id"), .output_json = r.flag("output_json")};
  return r.finish(std::move(v));
}

// `output_json` is passed twice and must agree: the inner use selects what the session code
// writes, the outer one makes the sink print it as exact JSON rather than as text for a person.
Outcome run_pty_ls(CliContext& context, const PtyLsOptions& options, const Io& io) {
  return printing_through(
      io,
      [&](const auto& out) {
        return run_pty_list(context, options.sandbox_id, options.output_json, out);
      },
      options.output_json);
}

}  // namespace qm::cli::sbx
