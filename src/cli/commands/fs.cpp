/*
 * Groups the file system commands and builds the client they work through. One table of entries
 * serves both the grammar and the reading of matches, so a command added there is both offered and
 * dispatched. Each entry ties together a command's grammar, reader and run function.
 */
#include "cli/commands/fs.hpp"

#include <vector>

#include "cli/auth/context.hpp"
#include "cli/commands/fs/create.hpp"
#include "cli/commands/fs/ls.hpp"
#include "cli/commands/fs/rm.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli {

namespace {

// `qm fs`, in help order.
const std::vector<CommandEntry>& fs_commands() {
  static const std::vector<CommandEntry> list = {
      command_entry<fs_create_command, read_fs_create, run_fs_create>(),
      command_entry<fs_ls_command, read_fs_ls, run_fs_ls>(),
      command_entry<fs_rm_command, read_fs_rm, run_fs_rm>(),
  };
  return list;
}

}  // namespace

Command fs_command() {
  Command c = with_subcommands(grammar::group_command("fs"), fs_commands());
  return c.about("Manage Quillmarsh Filesystems");
}

ReadResult read_fs(Matches& matches) {
  auto command = read_subcommand(matches, fs_commands());
  // Set only after a successful read, since a failed one holds no command to carry the guard.
  if (command) command->default_guard(Guard::Project);
  return command;
}

std::expected<sdk::file_systems::FileSystemsClient, CliError> file_systems_client(
    const CliContext& context) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // Both ids are dereferenced below, so each is checked first; with both missing, the organization
  // is the one reported.
  if (!context.organization) {
    return std::unexpected(CliError::auth("Organization ID is required to manage file systems"));
  }
  if (!context.project) {
    return std::unexpected(CliError::auth("Project ID is required to manage file systems"));
  }
  return sdk::file_systems::FileSystemsClient(std::move(*client), *context.organization,
                                              *context.project);
}

}  // namespace qm::cli
