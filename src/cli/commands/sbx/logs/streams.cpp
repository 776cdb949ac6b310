/*
 * Lists the streams that a sandbox's logs can be filtered by, as the `streams` subcommand of `qm
 * sbx logs`. It has its own grammar and options but leaves resolving and fetching to the parent's
 * fetch_log_body.
 */
#include "cli/commands/sbx/logs/streams.hpp"

#include "cli/commands/sbx/logs.hpp"
#include "cli/commands/sbx/shared/log_text.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/json_output.hpp"
#include "sdk/sandbox_replies.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command logs_streams_command() {
  return leaf("streams", "List streams available for persisted sandbox log filtering", "Streams",
              {sandbox_id(), flag("json", "json", "Print JSON")});
}

std::expected<LogsStreamsOptions, std::string> read_logs_streams(Matches& matches) {
  Reader r(matches);
  LogsStreamsOptions v{.sandbox_id = r.required("sandbox_id"), .json = r.flag("json")};
  return r.finish(std::move(v));
}

Outcome run_logs_streams(CliContext& context, const LogsStreamsOptions& options, const Io& io) {
  // The suffix selects the endpoint beside `/logs`; the last argument becomes the start of the
  // message when the request fails.
  auto body = fetch_log_body(context, options.sandbox_id, "/processes", "sandbox log processes");
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = sdk::decode_process_log_filters_response(*body);
  if (!reply) return std::unexpected(CliError(std::move(reply.error())));
  // Decoding comes first, so both output forms are made from the same checked reply.
  if (options.json) return print_json(io, sdk::to_json(*reply));
  return io.show(log_streams_text(*reply));
}

}  // namespace qm::cli::sbx
