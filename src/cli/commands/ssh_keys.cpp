#include "cli/commands/ssh_keys.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using support::args::Arg;
using support::args::ArgGroup;

Command with_ssh_keys_subcommands(Command keys) {
  keys.subcommand(Command("ls").about("List the SSH public keys registered to your account"));
  keys.subcommand(
      Command("add")
          .group(ArgGroup{"Add", {"name", "public_key"}})
          .arg(Arg("name").long_name("name").short_name('n').value_name("NAME").required().help(
              "Friendly label, e.g. `laptop` or `ci-runner`"))
          .arg(Arg("public_key")
                   .value_name("PUBLIC_KEY")
                   .required()
                   .help("Path to an OpenSSH public key file or the literal key body"))
          .about("Register an SSH public key (path to a `.pub` file or the key body itself). "
                 "The fingerprint is computed server-side"));
  keys.subcommand(Command("rm")
                      .group(ArgGroup{"Rm", {"keys"}})
                      .arg(Arg("keys")
                               .value_name("KEYS")
                               .num_args(1, SIZE_MAX)
                               .required()
                               .help("Key ids (`ssh_key_\u2026`) or unique names to remove"))
                      .about("Remove one or more SSH keys (by id or by unique name)"));
  return keys;
}

Command ssh_keys_command() {
  Command keys = with_ssh_keys_subcommands(grammar::group_command("ssh-keys"));
  keys.about("Manage SSH public keys for sandbox SSH access").alias("ssh-key");
  return keys;
}

std::expected<SshKeysOptions, std::string> read_ssh_keys(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  if (name == "ls") return SshKeysOptions{SshKeysLsOptions{}};
  if (name == "add") {
    auto key_name = m.required<std::string>("name");
    if (!key_name) return std::unexpected(key_name.error());
    auto key = m.required<std::string>("public_key");
    if (!key) return std::unexpected(key.error());
    return SshKeysOptions{SshKeysAddOptions{std::move(*key_name), std::move(*key)}};
  }
  if (name == "rm") return SshKeysOptions{SshKeysRmOptions{m.get_many<std::string>("keys")}};
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

Outcome run_ssh_keys(CliContext&, const SshKeysOptions& options, const Io&) {
  static constexpr const char* kNames[] = {"ssh-keys ls", "ssh-keys add", "ssh-keys rm"};
  return std::unexpected(not_built(kNames[options.value.index()]));
}

}  // namespace qm::cli
