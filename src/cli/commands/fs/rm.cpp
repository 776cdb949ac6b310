/*
 * Deletes the file system with the given id: the id is required by the grammar, read into the
 * options and sent through the client shared by the `fs` commands.
 */
#include "cli/commands/fs/rm.hpp"

#include <fmt/format.h>

#include "cli/commands/fs.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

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
  // The id is taken as it was typed; no form is checked here, and the prefix in the help text is
  // only an example.
  auto id = matches.required<std::string>("file_system_id");
  if (!id) return std::unexpected(id.error());
  return FsRmOptions{std::move(*id)};
}
Outcome run_fs_rm(CliContext& context, const FsRmOptions& options, const Io& io) {
  auto client = file_systems_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The confirmation repeats the id from the options, because a successful deletion is only tested
  // here and no record is read from it.
  if (auto deleted = client->delete_by_id(options.file_system_id); !deleted) {
    return std::unexpected(CliError(std::move(deleted.error())));
  }
  return io.print(fmt::format("Deleted file system '{}'.\n", options.file_system_id));
}

}  // namespace qm::cli
