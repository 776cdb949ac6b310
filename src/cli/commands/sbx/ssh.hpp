#pragma once

// `qm sbx ssh`: an interactive shell in a sandbox, or with `keys` the account's SSH keys.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands/ssh_keys.hpp"

namespace qm::cli::sbx {

// With neither `keys` nor `sandbox_id` the handler refuses it.
struct SshOptions {
  std::optional<SshKeysOptions> keys;
  std::optional<std::string> sandbox_id;
  std::string shell = "/bin/bash";
  std::vector<std::string> shell_args;
  std::optional<std::string> workdir;
  std::vector<std::string> env;
  bool operator==(const SshOptions&) const = default;
};

Command ssh_command();
std::expected<SshOptions, std::string> read_ssh(Matches& matches);
Outcome run_ssh(CliContext& context, const SshOptions& options, const Io& io);
// `sbx ssh keys` needs only a credential; a shell needs the project like every sandbox
// command.
std::optional<Guard> required_guard(const SshOptions& options);

CliError ssh_needs_sandbox();  // neither a sandbox nor keys

}  // namespace qm::cli::sbx
