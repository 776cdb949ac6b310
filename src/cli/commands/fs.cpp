#include "cli/commands/fs.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/auth/context.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/json_output.hpp"
#include "cli/table.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

using namespace grammar;
using sdk::file_systems::FileSystem;

namespace {

CliError list_error(sdk::ListError error) {
  if (const auto* stopped = error.stopped()) return CliError::other(stopped->text());
  return CliError(std::move(std::get<sdk::SdkError>(error.value)));
}

}  // namespace

std::expected<sdk::file_systems::FileSystemsClient, CliError> file_systems_client(
    const CliContext& context) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!context.organization) {
    return std::unexpected(CliError::auth("Organization ID is required to manage file systems"));
  }
  if (!context.project) {
    return std::unexpected(CliError::auth("Project ID is required to manage file systems"));
  }
  return sdk::file_systems::FileSystemsClient(std::move(*client), *context.organization,
                                              *context.project);
}

std::expected<std::string, CliError> render_file_systems(
    const std::vector<FileSystem>& file_systems, bool json, std::size_t limit) {
  if (json) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& f : file_systems) array.push_back(support::to_ordered_json(f));
    return pretty_json(array);
  }
  if (file_systems.empty()) return "No file systems found.\n";
  ReplyTable table({"Name", "ID", "Region", "Status"}, limit, "failed to list file systems");
  auto rows = table.add_rows(file_systems, [](const FileSystem& f) {
    auto cell = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    return std::vector<std::string>{cell(f.name), cell(f.id), cell(f.region), cell(f.status)};
  });
  if (!rows) return std::unexpected(rows.error());
  return table.text(
      fmt::format("{} file system{}\n", file_systems.size(), file_systems.size() == 1 ? "" : "s"));
}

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
Outcome run_fs_create(CliContext& context, const FsCreateOptions& options, const Io& io) {
  auto client = file_systems_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto created = client->create({options.name, options.description});
  if (!created) return std::unexpected(CliError(std::move(created.error())));
  if (options.json) return print_json(io, support::to_ordered_json(*created));
  return io.show(fmt::format(
      "Created file system '{}' ({}).\n",
      support::field_for_terminal(created->name.value_or(options.name), io.stdout_terminal),
      support::field_for_terminal(created->id.value_or("-"), io.stdout_terminal)));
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
Outcome run_fs_ls(CliContext& context, const FsLsOptions& options, const Io& io) {
  auto client = file_systems_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  const ReplyMeter meter(client->client().http_client);
  auto file_systems = client->list_all();
  if (!file_systems) return std::unexpected(list_error(std::move(file_systems.error())));
  auto text = render_file_systems(*file_systems, options.json, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  return options.json ? print_json_text(io, std::move(*text)) : io.show(*text);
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
Outcome run_fs_rm(CliContext& context, const FsRmOptions& options, const Io& io) {
  auto client = file_systems_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto deleted = client->delete_by_id(options.file_system_id); !deleted) {
    return std::unexpected(CliError(std::move(deleted.error())));
  }
  return io.print(fmt::format("Deleted file system '{}'.\n", options.file_system_id));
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
