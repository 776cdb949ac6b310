#include "cli/commands/sbx/pty.hpp"

#include "cli/commands/sbx/session/session_commands.hpp"
#include "cli/grammar_builders.hpp"
#include "support/overloaded.hpp"
#include "support/terminal.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command pty_command() {
  Command cmd = group_command("pty");
  cmd.subcommand(leaf(
      "ls", "List PTY sessions for a sandbox", "Ls",
      {sandbox_id(),
       flag("output_json", "json", "Emit JSON suitable for scripting. Includes the full token")}));
  // The token is optional: a secret typed on the command line is visible to other local users
  // and stays in the shell history, so the handler falls back to the cached one.
  cmd.subcommand(
      leaf("attach", "Attach to an existing PTY session", "Attach",
           {sandbox_id(), required_positional("session_id", "PTY session ID"),
            option("token", "token", "PTY token returned when the session was created")}));
  cmd.subcommand(leaf("rm", "Remove one or more PTY sessions", "Rm",
                      {sandbox_id(), list_positional("session_ids", "PTY session IDs")}));
  cmd.about("Manage PTY sessions for a sandbox");
  return cmd;
}

std::expected<PtyOptions, std::string> read_pty(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  Reader r(m);
  if (name == "ls") {
    PtyLsOptions v{.sandbox_id = r.required("sandbox_id"), .output_json = r.flag("output_json")};
    return r.finish(PtyOptions{std::move(v)});
  }
  if (name == "attach") {
    PtyAttachOptions v{.sandbox_id = r.required("sandbox_id"),
                       .session_id = r.required("session_id"),
                       .token = r.optional("token")};
    return r.finish(PtyOptions{std::move(v)});
  }
  if (name == "rm") {
    PtyRmOptions v{.sandbox_id = r.required("sandbox_id"), .session_ids = r.list("session_ids")};
    return r.finish(PtyOptions{std::move(v)});
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

Outcome run_pty(CliContext& context, const PtyOptions& options, const Io& io) {
  std::optional<CliError> print_failure;
  auto out = [&](std::string_view text) {
    if (auto printed = io.print(text); !printed) print_failure = std::move(printed.error());
  };
  auto result =
      std::visit(support::overloaded{
                     [&](const PtyLsOptions& o) {
                       return run_pty_list(context, o.sandbox_id, o.output_json, out);
                     },
                     [&](const PtyAttachOptions& o) {
                       return run_pty_attach_session(context, o.sandbox_id, o.session_id, o.token,
                                                     support::stdin_is_terminal());
                     },
                     [&](const PtyRmOptions& o) {
                       return run_pty_remove(context, o.sandbox_id, o.session_ids, out);
                     },
                 },
                 options.value);
  if (result && print_failure) return std::unexpected(std::move(*print_failure));
  return result;
}

}  // namespace qm::cli::sbx
