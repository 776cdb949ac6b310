#pragma once

// `qm ssh-keys add`: registers an SSH public key with the account.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct SshKeysAddOptions {
  std::string name;
  std::string public_key;  // a .pub file path or the key text itself
  bool operator==(const SshKeysAddOptions&) const = default;
};

Command ssh_keys_add_command();
[[nodiscard]] std::expected<SshKeysAddOptions, std::string> read_ssh_keys_add(Matches& matches);
[[nodiscard]] Outcome run_ssh_keys_add(CliContext& context, const SshKeysAddOptions& options,
                                       const Io& io);

}  // namespace qm::cli
