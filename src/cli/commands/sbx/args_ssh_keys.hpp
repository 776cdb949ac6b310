#pragma once

// Parsed `ssh-keys` level: the same record for top-level `qm ssh-keys` and `qm sbx ssh keys`.

#include <string>
#include <variant>
#include <vector>

namespace qm::cli::sbx {

namespace ssh_keys_cmd {
struct Ls {
  bool operator==(const Ls&) const = default;
};
struct Add {
  std::string name;
  std::string public_key;  // a .pub file path or the key text itself
  bool operator==(const Add&) const = default;
};
struct Rm {
  std::vector<std::string> keys;  // ids or unique names, in command-line order
  bool operator==(const Rm&) const = default;
};
}  // namespace ssh_keys_cmd

struct SshKeysCommand {
  using Ls = ssh_keys_cmd::Ls;
  using Add = ssh_keys_cmd::Add;
  using Rm = ssh_keys_cmd::Rm;

  std::variant<Ls, Add, Rm> value;
  bool operator==(const SshKeysCommand&) const = default;
};

}  // namespace qm::cli::sbx
