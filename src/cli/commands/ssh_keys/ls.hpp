#pragma once

// `qm ssh-keys ls`: the SSH public keys registered to the account.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct SshKeysLsOptions {
  bool operator==(const SshKeysLsOptions&) const = default;
};

Command ssh_keys_ls_command();
[[nodiscard]] std::expected<SshKeysLsOptions, std::string> read_ssh_keys_ls(Matches& matches);
[[nodiscard]] Outcome run_ssh_keys_ls(CliContext& context, const SshKeysLsOptions& options,
                                      const Io& io);

}  // namespace qm::cli
