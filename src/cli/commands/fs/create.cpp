/*
 * Registers a file system under a required name and an optional description, then reports the
 * created record either as JSON or as one sentence.
 */
#include "cli/commands/fs/create.hpp"

#include <fmt/format.h>

#include "cli/commands/fs.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/json_output.hpp"
#include "support/text/text.hpp"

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
  // A missing name ends the reading with the matcher's message; the description may stay unset and
  // is then sent on as unset.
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
  // JSON shows the record as the service returned it, without the fallbacks used in the sentence
  // below.
  if (options.json) return print_json(io, support::to_ordered_json(*created));
  // The reply's name and id are optional. For `--name data` and a reply with neither, the line
  // reads "Created file system 'data' (-)."
  return io.show(fmt::format(
      "Created file system '{}' ({}).\n",
      support::field_for_terminal(created->name.value_or(options.name), io.stdout_terminal),
      support::field_for_terminal(created->id.value_or("-"), io.stdout_terminal)));
}

}  // namespace qm::cli
