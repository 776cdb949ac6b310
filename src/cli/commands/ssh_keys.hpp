#pragma once

// `qm ssh-keys ls|add|rm`, also hung under `qm sbx ssh keys`: the SSH public keys of the
// account.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "sdk/error.hpp"
#include "sdk/ssh_keys.hpp"

namespace qm::cli {

// Appends ls, add and rm to `keys`, whose name, help text and settings the caller sets.
Command with_ssh_keys_subcommands(Command keys);
// `qm ssh-keys` itself.
Command ssh_keys_command();
// Reads the matches of the command the subcommands were appended to; the keys need a
// credential only, not a project.
[[nodiscard]] ReadResult read_ssh_keys(Matches& matches);
// The library's failure as the keys commands report it.
CliError map_ssh_keys_status(sdk::SdkError error);
// The `ls` output: a table and a count line, or "no ssh keys registered". The rows are charged
// against `limit` (`ReplyTable`, as "failed to list ssh keys").
[[nodiscard]] std::expected<std::string, CliError> render_ssh_keys(
    const std::vector<sdk::ApiSshKey>& keys, std::size_t limit);
// PUBLIC_KEY read from the regular file it names, or the text itself.
[[nodiscard]] std::expected<std::string, CliError> ssh_key_text(std::string_view public_key);

}  // namespace qm::cli
