#pragma once

// `qm sbx ssh`: an interactive shell in a sandbox; its subcommand `keys` is `qm ssh-keys`
// under another name.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

// Without `sandbox_id` the handler refuses it.
struct SshOptions {
  std::optional<std::string> sandbox_id;
  std::string shell = "/bin/bash";
  std::vector<std::string> shell_args;
  std::optional<std::string> workdir;
  std::vector<std::string> env;
  bool operator==(const SshOptions&) const = default;
};

// The command with its subcommand; the reader gives `keys` when it was written, else the
// shell of `SshOptions`.
Command ssh_command();
[[nodiscard]] ReadResult read_ssh(Matches& matches);
[[nodiscard]] Outcome run_ssh(CliContext& context, const SshOptions& options, const Io& io);

CliError ssh_needs_sandbox();  // neither a sandbox nor keys

}  // namespace qm::cli::sbx
