/*
 * Defines `ssh`, which either opens a shell in a sandbox or passes on to its `keys` subcommand.
 * The grammar and the reader share one subcommand table, so what the parser accepts is also what
 * the reader can dispatch. The sandbox ID is optional in the grammar because `keys` needs none;
 * the handler makes up for that by refusing a shell without one. Options then flow from the reader
 * into a session record for `run_ssh_session`.
 */
#include "cli/commands/sbx/ssh.hpp"

#include <vector>

#include "cli/commands/sbx/session/session_commands.hpp"
#include "cli/commands/ssh_keys.hpp"
#include "cli/grammar_builders.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli::sbx {

using namespace grammar;

namespace {

// `qm ssh-keys` as `qm sbx ssh keys`; its records need only a credential, not the project.
Command keys_command() {
  Command keys = with_ssh_keys_subcommands(group_command("keys"));
  keys.about("Manage native SSH public keys");
  return keys;
}

// The subcommands, in help order.
const std::vector<CommandEntry>& ssh_commands() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid for both callers.
  static const std::vector<CommandEntry> list = {
      CommandEntry{keys_command, read_ssh_keys},
  };
  return list;
}

}  // namespace

Command ssh_command() {
  Command cmd("ssh");
  // Each option needs a sandbox only when written: the default of --shell does not count, so
  // `ssh keys ls` stands without one.
  with_args(
      cmd, "SshArgs",
      {
          positional("sandbox_id", "Sandbox ID or name"),
          std::move(option("shell", "shell", 's', "Shell to use")
                        .default_value("/bin/bash")
                        .requires_arg("sandbox_id")),
          std::move(repeated(option("shell_args", "shell-arg", "Shell argument (repeatable)"))
                        .allow_hyphen_values()
                        .requires_arg("sandbox_id")),
          std::move(
              option("workdir", "workdir", 'w', "Working directory").requires_arg("sandbox_id")),
          std::move(repeated(option("env", "env", 'e', "Environment variable (KEY=VALUE)"))
                        .requires_arg("sandbox_id")),
      });
  cmd.about("Interactive shell in a sandbox, or manage native SSH keys");
  // The command is moved away here, so its arguments and help text must be set before this point.
  return with_subcommands(std::move(cmd), ssh_commands());
}

ReadResult read_ssh(Matches& matches) {
  // A written subcommand is read first and returns, so the shell options below are never asked for
  // in that case.
  if (matches.subcommand_name()) return read_subcommand(matches, ssh_commands());
  Reader r(matches);
  // `shell` can be read as required because the grammar gives it a default; the sandbox ID cannot,
  // as plain `qm sbx ssh` parses too.
  SshOptions v{.sandbox_id = r.optional("sandbox_id"),
               .shell = r.required("shell"),
               .shell_args = r.list("shell_args"),
               .workdir = r.optional("workdir"),
               .env = r.list("env")};
  // The reads above are not checked one by one; this is where a reading error comes out, so the
  // options may be used only after it succeeds.
  auto options = r.finish(std::move(v));
  if (!options) return std::unexpected(std::move(options.error()));
  return ParsedCommand(std::move(*options), run_ssh);
}

CliError ssh_needs_sandbox() {
  return CliError::usage("ssh requires a sandbox ID or name, or the 'keys' subcommand");
}

Outcome run_ssh(CliContext& context, const SshOptions& options, const Io&) {
  // Must come before the session is filled, which dereferences the optional ID.
  if (!options.sandbox_id) return std::unexpected(ssh_needs_sandbox());
  SshSessionOptions session{.sandbox_id = *options.sandbox_id,
                            .shell = options.shell,
                            .shell_args = options.shell_args,
                            .workdir = options.workdir,
                            .env = options.env};
  return run_ssh_session(context, session, support::stdin_is_terminal());
}

}  // namespace qm::cli::sbx
