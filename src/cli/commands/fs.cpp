#include "cli/commands/fs.hpp"

#include <vector>

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command fs_create_command() {
  return Command("create")
      .group(ArgGroup{"Create", {"name", "description", "json"}})
      .arg(option("name", "name", 'n', "File system name").required())
      .arg(option("description", "description", 'd', "Optional human-readable description"))
      .arg(flag("json", "json", "Print the created file system as JSON"))
      .about("Register a new file system");
}
std::expected<FsCreateOptions, std::string> read_fs_create(Matches& matches) {
  auto name = matches.required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  return FsCreateOptions{std::move(*name), matches.get<std::string>("description"),
                         matches.flag("json")};
}
Outcome run_fs_create(CliContext&, const FsCreateOptions&, const Io&) {
  return std::unexpected(not_built("fs create"));
}

Command fs_ls_command() {
  return Command("ls")
      .group(ArgGroup{"Ls", {"json"}})
      .arg(flag("json", "json", "Print file systems as JSON"))
      .about("List registered file systems");
}
std::expected<FsLsOptions, std::string> read_fs_ls(Matches& matches) {
  return FsLsOptions{matches.flag("json")};
}
Outcome run_fs_ls(CliContext&, const FsLsOptions&, const Io&) {
  return std::unexpected(not_built("fs ls"));
}

Command fs_rm_command() {
  return Command("rm")
      .group(ArgGroup{"Rm", {"file_system_id"}})
      .arg(Arg("file_system_id")
               .value_name("FILE_SYSTEM_ID")
               .required()
               .help("File system id (e.g. `file_system_...`)"))
      .about("Delete a file system by id");
}
std::expected<FsRmOptions, std::string> read_fs_rm(Matches& matches) {
  auto id = matches.required<std::string>("file_system_id");
  if (!id) return std::unexpected(id.error());
  return FsRmOptions{std::move(*id)};
}
Outcome run_fs_rm(CliContext&, const FsRmOptions&, const Io&) {
  return std::unexpected(not_built("fs rm"));
}

namespace {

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
  Command c = with_subcommands(group_command("fs"), fs_commands());
  return c.about("Manage Quillmarsh Filesystems");
}

ReadResult read_fs(Matches& matches) {
  auto command = read_subcommand(matches, fs_commands());
  if (command) command->default_guard(Guard::Project);
  return command;
}

}  // namespace qm::cli
