/*
 * Looks up one sandbox by its identifier and prints its details, followed by its SSH configuration
 * text. `run_describe` asks for the live sandbox first and turns to the archive only when that
 * answers 404. Whichever request succeeds supplies the one record that is shown, with a flag that
 * tells the two apart.
 */
#include "cli/commands/sbx/describe.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/details.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command describe_command() {
  Command cmd =
      leaf("describe", "Show detailed information for a sandbox", "Describe", {sandbox_id()});
  cmd.alias("info");
  return cmd;
}

std::expected<DescribeOptions, std::string> read_describe(Matches& matches) {
  Reader r(matches);
  DescribeOptions v{
      .sandbox_id = r.required("sandbox_id"),
  };
  return r.finish(std::move(v));
}

Outcome run_describe(CliContext& context, const DescribeOptions& options, const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto& id = options.sandbox_id;
  // Fails on an identifier that cannot form a path, before any request is made.
  auto path = sandbox_path(id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  if (!url) return std::unexpected(std::move(url.error()));
  // Sent without a status check, because a 404 here is not yet an error but the sign to try the
  // archive.
  auto live = client->send(support::Request("GET", std::move(*url)));
  if (!live) return std::unexpected(CliError(std::move(live.error())));
  bool archived = false;
  std::optional<support::Response> found;
  if (live->status() == 404) {
    // Archive paths take the same one-segment identifier as live ones.
    auto archive_url = sandbox_control_url(context, "archived-" + *path);
    if (!archive_url) return std::unexpected(std::move(archive_url.error()));
    auto old = client->send(support::Request("GET", std::move(*archive_url)));
    if (!old) return std::unexpected(CliError(std::move(old.error())));
    // Only a 404 from both places means "not found". Any other status outside 200 to 299 is
    // reported as a refusal, with the reply it came from.
    if (old->status() == 404)
      return std::unexpected(CliError::other(fmt::format("sandbox '{}' not found", id)));
    if (old->status() < 200 || old->status() > 299)
      return std::unexpected(
          refused(fmt::format("failed to fetch archived sandbox '{}'", id), *old));
    archived = true;
    found = std::move(*old);
  } else if (live->status() < 200 || live->status() > 299) {
    return std::unexpected(refused(fmt::format("failed to fetch sandbox '{}'", id), *live));
  } else {
    // Every path that gets past this chain has put a 2xx reply in `found`, which is why it is read
    // below without a test.
    found = std::move(*live);
  }
  auto record = read_json_body(*found);
  if (!record) return std::unexpected(std::move(record.error()));
  return io.show(sandbox_details_text(*record, archived, timestamp_now()) +
                 ssh_config_text(*record));
}

}  // namespace qm::cli::sbx
