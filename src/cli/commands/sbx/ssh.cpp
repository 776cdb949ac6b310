#include "cli/commands/sbx/ssh.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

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
  Command keys = with_ssh_keys_subcommands(group_command("keys"));
  keys.about("Manage native SSH public keys");
  cmd.subcommand(std::move(keys));
  cmd.about("Interactive shell in a sandbox, or manage native SSH keys");
  return cmd;
}

std::expected<SshOptions, std::string> read_ssh(Matches& matches) {
  std::optional<SshKeysOptions> keys;
  if (matches.subcommand_name()) {
    auto sub = matches.remove_subcommand();
    if (!sub) return std::unexpected(support::args::missing_subcommand_text());
    if (sub->first != "keys") {
      return std::unexpected(support::args::unrecognized_subcommand_text(sub->first));
    }
    auto read = read_ssh_keys(sub->second);
    if (!read) return std::unexpected(std::move(read.error()));
    keys = std::move(*read);
  }
  Reader r(matches);
  SshOptions v{.keys = std::move(keys),
               .sandbox_id = r.optional("sandbox_id"),
               .shell = r.required("shell"),
               .shell_args = r.list("shell_args"),
               .workdir = r.optional("workdir"),
               .env = r.list("env")};
  return r.finish(std::move(v));
}

std::optional<Guard> required_guard(const SshOptions& options) {
  if (options.keys) return Guard::Authenticated;
  return std::nullopt;
}

CliError ssh_needs_sandbox() {
  return CliError::usage("ssh requires a sandbox ID or name, or the 'keys' subcommand");
}

Outcome run_ssh(CliContext& context, const SshOptions& options, const Io& io) {
  if (options.keys) return run_ssh_keys(context, *options.keys, io);
  if (!options.sandbox_id) return std::unexpected(ssh_needs_sandbox());
  return std::unexpected(not_built("sbx ssh"));
}

}  // namespace qm::cli::sbx
