/*
 * Lists the project's file systems and prints them as JSON or as a table. The run step fetches the
 * whole list first, renders it to one string and prints only when rendering succeeded. Rendering
 * is kept apart from fetching, so it depends on nothing but its arguments.
 */
#include "cli/commands/fs/ls.hpp"

#include <fmt/format.h>

#include "cli/commands/fs.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/json_output.hpp"
#include "cli/table.hpp"

namespace qm::cli {

using namespace grammar;
using sdk::file_systems::FileSystem;

namespace {

// An error holds either a stopped listing or an SDK error. The stopped case must be ruled out
// first, because `std::get` throws when the variant holds another alternative.
CliError list_error(sdk::ListError error) {
  if (const auto* stopped = error.stopped()) return CliError::other(stopped->text());
  return CliError(std::move(std::get<sdk::SdkError>(error.value)));
}

}  // namespace

std::expected<std::string, CliError> render_file_systems(
    const std::vector<FileSystem>& file_systems, bool json, std::size_t limit) {
  // JSON is handled before the empty check, so an empty list gives an empty array and not the
  // sentence. This branch does not use `limit`.
  if (json) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& f : file_systems) array.push_back(support::to_ordered_json(f));
    return pretty_json(array);
  }
  if (file_systems.empty()) return "No file systems found.\n";
  ReplyTable table({"Name", "ID", "Region", "Status"}, limit, "failed to list file systems");
  auto rows = table.add_rows(file_systems, [](const FileSystem& f) {
    // Every column is optional in the record; "-" keeps the row at four cells to match the four
    // headers.
    auto cell = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    return std::vector<std::string>{cell(f.name), cell(f.id), cell(f.region), cell(f.status)};
  });
  if (!rows) return std::unexpected(rows.error());
  // One record gives "1 file system", two give "2 file systems"; zero has already returned above.
  return table.text(
      fmt::format("{} file system{}\n", file_systems.size(), file_systems.size() == 1 ? "" : "s"));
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
  // The meter is attached to the client's transport before the request, and its limit is read only
  // after the listing has finished.
  const ReplyMeter meter(client->client().http_client);
  auto file_systems = client->list_all();
  if (!file_systems) return std::unexpected(list_error(std::move(file_systems.error())));
  auto text = render_file_systems(*file_systems, options.json, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  return options.json ? print_json_text(io, std::move(*text)) : io.show(*text);
}

}  // namespace qm::cli
