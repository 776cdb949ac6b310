/*
 * Fetches the snapshot list and prints it as one text: the raw reply is parsed to JSON, reduced to
 * its items and laid out by snapshot_list_text. Each step returns its error at once, so output is
 * written only when the whole list has been built.
 */
#include "cli/commands/sbx/checkpoint/ls.hpp"

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/snapshot_table.hpp"
#include "cli/commands/sbx/shared/values.hpp"
#include "cli/http_client.hpp"
#include "support/json/json_reply.hpp"

namespace qm::cli::sbx {

Command checkpoint_ls_command() {
  return std::move(Command("ls").about("List all snapshots"));
}

std::expected<CheckpointLsOptions, std::string> read_checkpoint_ls(Matches&) {
  return CheckpointLsOptions{};
}

Outcome run_checkpoint_ls(CliContext& context, const CheckpointLsOptions&, const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto url = sandbox_control_url(context, "snapshots");
  if (!url) return std::unexpected(std::move(url.error()));
  auto response =
      send_checked(*client, support::Request("GET", std::move(*url)), "failed to list snapshots");
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = response->bytes();
  if (!body) return std::unexpected(CliError(std::move(body.error())));
  // Derived from the size of the raw reply, so it must be computed before the swap below empties
  // the body.
  const std::size_t limit = reply_memory_limit(body->size());
  auto reply = support::parse_json_body(*body);
  if (!reply) return std::unexpected(CliError(std::move(reply.error())));
  // Swapping with an empty temporary frees the buffer, which clear() need not do, before the text
  // is built.
  std::string().swap(*body);
  auto text = snapshot_list_text(snapshot_items(std::move(*reply)), timestamp_now(), limit);
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

}  // namespace qm::cli::sbx
