#pragma once

// The SSH-key subcommands (ls, add, rm), hung under `qm ssh-keys` and `qm sbx ssh keys`.

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "support/args.hpp"

namespace qm::cli {

struct SshKeysCommand {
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
  std::variant<Ls, Add, Rm> value;
  bool operator==(const SshKeysCommand&) const = default;
};

// Appends ls, add and rm to `keys`, whose name, help text and settings the caller sets.
support::args::Command ssh_keys_command(support::args::Command keys);

// Reads the matches of the command `ssh_keys_command` was given (its subcommand is taken out).
std::expected<SshKeysCommand, std::string> ssh_keys_args_from_matches(
    support::args::Matches& matches);

}  // namespace qm::cli
