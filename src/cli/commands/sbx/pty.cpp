#include "cli/commands/sbx/pty.hpp"

#include "cli/grammar_builders.hpp"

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

Outcome run_pty(CliContext&, const PtyOptions& options, const Io&) {
  static constexpr const char* kNames[] = {"sbx pty ls", "sbx pty attach", "sbx pty rm"};
  return std::unexpected(not_built(kNames[options.value.index()]));
}

}  // namespace qm::cli::sbx
