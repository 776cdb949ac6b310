#include "cli/commands/ssh_keys.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "cli/commands/ssh_keys/add.hpp"
#include "cli/commands/ssh_keys/ls.hpp"
#include "cli/commands/ssh_keys/rm.hpp"
#include "cli/defaults.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/ssh_keys.hpp"
#include "support/fs/read_file.hpp"

namespace qm::cli {

using sdk::SdkError;

namespace {

// The subcommands, in help order.
const std::vector<CommandEntry>& ssh_keys_commands() {
  static const std::vector<CommandEntry> list = {
      command_entry<ssh_keys_ls_command, read_ssh_keys_ls, run_ssh_keys_ls>(),
      command_entry<ssh_keys_add_command, read_ssh_keys_add, run_ssh_keys_add>(),
      command_entry<ssh_keys_rm_command, read_ssh_keys_rm, run_ssh_keys_rm>(),
  };
  return list;
}

}  // namespace

Command with_ssh_keys_subcommands(Command keys) {
  return with_subcommands(std::move(keys), ssh_keys_commands());
}

Command ssh_keys_command() {
  Command keys = with_ssh_keys_subcommands(grammar::group_command("ssh-keys"));
  keys.about("Manage SSH public keys for sandbox SSH access").alias("ssh-key");
  return keys;
}

ReadResult read_ssh_keys(Matches& matches) {
  auto command = read_subcommand(matches, ssh_keys_commands());
  if (command) command->default_guard(Guard::Authenticated);
  return command;
}

CliError map_ssh_keys_status(SdkError error) {
  if (error.is<SdkError::Authentication>()) {
    return CliError::auth("authentication failed; run 'qm login'");
  }
  if (error.is<SdkError::Authorization>()) {
    return CliError::auth("permission denied; run 'qm login' or check your account permissions");
  }
  if (const auto* s = error.get_if<SdkError::ServerError>()) {
    if (s->status >= 400 && s->status <= 499) {
      return CliError::usage(
          fmt::format("ssh-keys request rejected ({}): {}", s->status, error_body_message(*s)));
    }
    return CliError::other(
        fmt::format("platform server error ({}) on ssh-keys request", s->status));
  }
  return CliError(std::move(error));
}

std::expected<std::string, CliError> render_ssh_keys(const std::vector<sdk::ApiSshKey>& keys,
                                                     std::size_t limit) {
  if (keys.empty()) return "no ssh keys registered\n";
  ReplyTable table({"ID", "Name", "Type", "Fingerprint", "Created", "Last Used"}, limit,
                   "failed to list ssh keys");
  auto rows = table.add_rows(keys, [](const sdk::ApiSshKey& k) {
    return std::vector<std::string>{k.id,          k.name,       k.key_type,
                                    k.fingerprint, k.created_at, k.last_used_at.value_or("-")};
  });
  if (!rows) return std::unexpected(rows.error());
  return table.text(fmt::format("{} ssh key{}\n", keys.size(), keys.size() == 1 ? "" : "s"));
}

namespace {

// Whether a PUBLIC_KEY that could not be read as a file is the key itself: nothing is at that
// path (a key's text is seldom a path, and a long one is too long to be one), or something that
// is no file (a folder, a FIFO, a device). A regular file that could not be read is an error.
bool names_no_key_file(const std::string& path, const support::IoError& error) {
  if (support::is_absent(error) || error.code == std::errc::filename_too_long) return true;
  if (!error.message.empty()) {
    // Refused for what it is: a kernel file is a regular file all the same.
    return support::is_not_regular(error) && error.code.value() != EMEDIUMTYPE;
  }
  // The system's own error (EACCES, ELOOP, EMFILE, ...): a file whose metadata shows a regular
  // file is one the user meant, and the error is theirs to see.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

}  // namespace

std::expected<std::string, CliError> ssh_key_text(std::string_view public_key) {
  const std::string path(public_key);
  auto text = support::read_text_file(path, kPublicKeyFileLimit);
  if (text) return std::move(*text);
  if (names_no_key_file(path, text.error())) return path;
  return std::unexpected(
      CliError::usage(fmt::format("failed to read {}: {}", path, text.error().text())));
}

}  // namespace qm::cli
