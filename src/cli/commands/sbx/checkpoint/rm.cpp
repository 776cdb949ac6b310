/*
 * Deletes the given snapshots one after another, in the order given, with a DELETE request for
 * each. The handler first turns the IDs into URL path segments, then walks segments and original
 * IDs in step, using the segment for the URL and the ID for messages.
 */
#include "cli/commands/sbx/checkpoint/rm.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/path_segment.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command checkpoint_rm_command() {
  return leaf("rm", "Delete one or more snapshots", "Rm",
              {list_positional("snapshot_ids", "Snapshot IDs")});
}

std::expected<CheckpointRmOptions, std::string> read_checkpoint_rm(Matches& matches) {
  Reader r(matches);
  return r.finish(CheckpointRmOptions{.snapshot_ids = r.list("snapshot_ids")});
}

Outcome run_checkpoint_rm(CliContext& context, const CheckpointRmOptions& options, const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // Every ID is checked before the first deletion, so a bad one deletes nothing.
  std::vector<std::string> segments;
  for (const auto& id : options.snapshot_ids) {
    auto segment = path_segment(id, "snapshot ID");
    if (!segment) return std::unexpected(std::move(segment.error()));
    segments.push_back(std::move(*segment));
  }
  const bool terminal = io.stdout_terminal;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& id = options.snapshot_ids[i];
    auto url = sandbox_control_url(context, "snapshots/" + segments[i]);
    if (!url) return std::unexpected(std::move(url.error()));
    auto response = client->send(support::Request("DELETE", std::move(*url)));
    if (!response) return std::unexpected(CliError(std::move(response.error())));
    // The first failure ends the run: with IDs a, b and c and a refusal for b, a stays deleted and
    // c is not requested. A 404 counts as a refusal too.
    if (response->status() < 200 || response->status() > 299)
      return std::unexpected(refused(fmt::format("failed to delete snapshot {}", id), *response));
    // On a terminal the result is a note; otherwise the bare ID goes to standard output, one per
    // line.
    if (terminal) {
      io.note(fmt::format("Deleted snapshot {}\n", id));
    } else if (auto printed = io.print(id + "\n"); !printed) {
      return printed;
    }
  }
  return {};
}

}  // namespace qm::cli::sbx
