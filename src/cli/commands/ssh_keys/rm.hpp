#pragma once

// `qm ssh-keys rm`: removes SSH keys from the account by id or unique name.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli {

struct SshKeysRmOptions {
  std::vector<std::string> keys;  // ids or unique names, in command-line order
  bool operator==(const SshKeysRmOptions&) const = default;
};

Command ssh_keys_rm_command();
[[nodiscard]] std::expected<SshKeysRmOptions, std::string> read_ssh_keys_rm(Matches& matches);
[[nodiscard]] Outcome run_ssh_keys_rm(CliContext& context, const SshKeysRmOptions& options,
                                      const Io& io);

}  // namespace qm::cli
