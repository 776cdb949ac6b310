/*
 * Sends one request about a sandbox and prints the mounts of the record in the reply, as JSON or
 * as a sentence with a table. The steps run in a straight line: request, send, read, decode,
 * print. The first one that fails ends the run with its own error, so no mounts are printed from a
 * reply that did not decode.
 */
#include "cli/commands/sbx/fs/common.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/mount_table.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_request.hpp"
#include "cli/http_client.hpp"
#include "cli/json_output.hpp"
#include "cli/table.hpp"
#include "support/json/json_write.hpp"

namespace qm::cli::sbx {

Outcome send_mount_request(CliContext& context, const Io& io, std::string_view sandbox_id,
                           std::string method, std::string_view action,
                           std::optional<nlohmann::ordered_json> body, std::string_view what,
                           bool json, std::string_view sentence) {
  auto request = sandbox_request(context, std::move(method), sandbox_id, action);
  if (!request) return std::unexpected(std::move(request.error()));
  if (body) request->json_body(support::compact_json(*body));
  auto response = request->send(fmt::format("failed to {}", what));
  if (!response) return std::unexpected(std::move(response.error()));
  auto bytes = response->bytes();
  if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
  // Taken from the reply's size now, because the buffer is emptied before the table that needs the
  // limit is built.
  const std::size_t limit = reply_memory_limit(bytes->size());
  auto info = sdk::decode_sandbox_info_value(std::string_view(*bytes));
  if (!info) return std::unexpected(decode_error(info.error()));
  // Swapping with a temporary gives the reply's storage back before the output text is built;
  // clear() would keep the capacity. From here on the record in `info` is what gets printed.
  std::string().swap(*bytes);
  if (json) return print_json_text(io, mounts_json_text(info->file_systems));
  auto text = mount_table_text(info->file_systems, limit, sentence);
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

}  // namespace qm::cli::sbx
