/*
 * Builds and reads the checkpoint command, then runs the snapshot itself: it asks for one with a
 * POST, takes the snapshot ID from the reply and polls that snapshot's record about once a second
 * until it is usable, failed or out of time. read_checkpoint chooses first between a subcommand
 * and the command's own options, so run_checkpoint handles just the second case. Progress goes to
 * notes and a spinner, while the ID alone is shown at the end. fetch_snapshot does each poll and
 * is also open to other callers.
 */
#include "cli/commands/sbx/checkpoint.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "cli/commands/sbx/checkpoint/ls.hpp"
#include "cli/commands/sbx/checkpoint/rm.hpp"
#include "cli/commands/sbx/shared/listing.hpp"
#include "cli/commands/sbx/shared/path_segment.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_request.hpp"
#include "cli/commands/sbx/shared/snapshot_table.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "support/clock.hpp"
#include "support/json/json_write.hpp"
#include "support/term/spinner.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

using namespace grammar;

namespace {

// The subcommands, in help order.
const std::vector<CommandEntry>& checkpoint_commands() {
  // The grammar and the reader both use this list, so a subcommand added here is both offered and
  // dispatched. Being static, it stays valid behind the returned reference.
  static const std::vector<CommandEntry> list = {
      command_entry<checkpoint_ls_command, read_checkpoint_ls, run_checkpoint_ls>(),
      command_entry<checkpoint_rm_command, read_checkpoint_rm, run_checkpoint_rm>(),
  };
  return list;
}

}  // namespace

Command checkpoint_command() {
  Command cmd("checkpoint");
  cmd.group(ArgGroup{"SnapshotArgs", {"sandbox_id", "timeout", "checkpoint_type"}});
  cmd.arg(positional("sandbox_id", "Sandbox ID or name"));
  // The default of 300 is what lets read_checkpoint read the timeout as required.
  cmd.arg(std::move(option("timeout", "timeout", 't', "Max seconds to wait")
                        .value_parser(ValueParser::f64())
                        .default_value("300")
                        .requires_arg("sandbox_id")));
  cmd.arg(std::move(option("checkpoint_type", "checkpoint-type",
                           "Optional checkpoint type. When omitted, the client sends no "
                           "`snapshot_type` and the server applies its default (currently "
                           "`filesystem`). `memory` captures VM memory + filesystem state, "
                           "`filesystem` captures filesystem only")
                        .value_parser(enum_parser(ValueEnum<CheckpointType>::values))
                        .requires_arg("sandbox_id")));
  cmd.about("Create a checkpoint (snapshot) or list checkpoints");
  cmd.alias("snapshot");
  return with_subcommands(std::move(cmd), checkpoint_commands());
}

ReadResult read_checkpoint(Matches& matches) {
  if (matches.subcommand_name()) return read_subcommand(matches, checkpoint_commands());
  Reader r(matches);
  CheckpointOptions v{.sandbox_id = r.optional("sandbox_id"),
                      .timeout = r.required<double>("timeout"),
                      .checkpoint_type = r.choice<CheckpointType>("checkpoint_type")};
  auto options = r.finish(std::move(v));
  if (!options) return std::unexpected(std::move(options.error()));
  return ParsedCommand(std::move(*options), run_checkpoint);
}

CliError checkpoint_needs_sandbox() {
  return CliError::usage("checkpoint requires a sandbox ID or the 'ls' subcommand");
}

std::expected<nlohmann::json, CliError> fetch_snapshot(const CliContext& context,
                                                       const support::HttpClient& client,
                                                       std::string_view snapshot_id) {
  // A refused ID ends the call here, before a URL is built or a request sent.
  auto segment = path_segment(snapshot_id, "snapshot ID");
  if (!segment) return std::unexpected(std::move(segment.error()));
  auto url = sandbox_control_url(context, "snapshots/" + *segment);
  if (!url) return std::unexpected(std::move(url.error()));
  auto response = client.send(support::Request("GET", std::move(*url)));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  // Tested before the general range check, which would otherwise turn a 404 into a message and
  // hide it from callers that look for ExitCode.
  if (response->status() == 404) return std::unexpected(CliError::exit_code(1));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        refused(fmt::format("failed to fetch snapshot {}", snapshot_id), *response));
  return read_json_body(*response);
}

namespace {

constexpr std::string_view kReady = "local_ready";

// Falls back when the value is not an object, the key is missing or the member is not a string, so
// an odd reply does not make the JSON library throw.
std::string string_member(const nlohmann::json& value, std::string_view key,
                          std::string_view fallback) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::int64_t size_member(const nlohmann::json& value) {
  if (!value.is_object()) return 0;
  auto it = value.find("size_bytes");
  if (it == value.end()) return 0;
  // Unsigned comes first because is_number_integer is also true for unsigned values.
  // 9223372036854775808, one above the int64 maximum, gives 0 instead of turning negative.
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
               ? 0
               : std::int64_t(it->get<std::uint64_t>());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

Outcome create_snapshot(CliContext& context, const std::string& identifier,
                        const CheckpointOptions& options, const Io& io) {
  // A deadline must be representable: refuse what no clock can add before anything is sent.
  if (!std::isfinite(options.timeout) || options.timeout < 0 || options.timeout > 1e12)
    return std::unexpected(
        CliError::usage("--timeout must be a finite, non-negative number of seconds"));
  // Built before the note, so a failure here does not claim that a snapshot has begun.
  auto request = sandbox_request(context, "POST", identifier, "snapshot");
  if (!request) return std::unexpected(std::move(request.error()));
  io.note(fmt::format("Snapshotting sandbox {}...\n", identifier));
  // Without a type the request gets no body here. With one, the enumerator's number indexes
  // kCheckpointTypeValues, so both must keep the same order.
  if (options.checkpoint_type) {
    nlohmann::json body{
        {"snapshot_type",
         kCheckpointTypeValues[static_cast<std::size_t>(*options.checkpoint_type)]}};
    request->json_body(support::compact_json(body));
  }
  auto response = request->send("failed to create snapshot");
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_body(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Without the snapshot's own ID there is nothing to poll or report.
  const auto id_member = reply->is_object() ? reply->find("snapshot_id") : reply->end();
  if (!reply->is_object() || id_member == reply->end() || !id_member->is_string())
    return std::unexpected(CliError::other("failed to create snapshot: reply has no snapshot_id"));
  const std::string snapshot_id = id_member->get<std::string>();
  io.note(support::for_terminal(
      fmt::format("Snapshot {} initiated ({})\n",
                  support::field_for_terminal(snapshot_id, io.stderr_terminal),
                  support::field_for_terminal(string_member(*reply, "status", "unknown"),
                                              io.stderr_terminal)),
      io.stderr_terminal));

  auto progress = support::start_spinner(fmt::format("Waiting for snapshot to reach {}...", kReady),
                                         io.stderr_terminal, io.progress_sink());
  auto& clock = support::default_clock();
  // The timeout counts from here, after the create request was answered, so the time that request
  // took is not part of it.
  const auto deadline = clock.deadline_after(std::chrono::duration_cast<support::Clock::duration>(
      std::chrono::duration<double>(options.timeout)));
  // The deadline is tested once per round and is not handed to the fetch, so the wait can overrun
  // by a request and a sleep.
  for (;;) {
    if (clock.is_past(deadline)) {
      progress->finish_with_message(progress->message() + " timed out");
      return std::unexpected(CliError::other(fmt::format("Snapshot did not reach {} within {}s",
                                                         kReady, plain_number(options.timeout))));
    }
    auto snapshot = fetch_snapshot(context, request->client, snapshot_id);
    if (!snapshot) {
      // ExitCode means the record was not found. The error still goes back to the caller, but it
      // carries no message, so the spinner and the note give the explanation.
      if (const auto* code = snapshot.error().get_if<CliError::ExitCode>(); code) {
        // The spinner draws only on a terminal.
        progress->finish_with_message(
            fmt::format("Snapshot not found: {}", support::escape_controls(snapshot_id)));
        io.note("  The server may not support snapshot status polling.\n");
      }
      return std::unexpected(std::move(snapshot.error()));
    }
    // A missing or non-string status becomes empty, matches no case below and so leads to another
    // poll, not an error.
    const std::string status = string_member(*snapshot, "status", "");
    if (status == "failed") {
      progress->finish_with_message("Snapshot failed");
      return std::unexpected(CliError::other(
          fmt::format("Snapshot failed: {}", string_member(*snapshot, "error", "unknown error"))));
    }
    // Bytes are divided by 1048576, so 5242880 comes to 5 MB, and a record without a usable size
    // counts as 0.
    if (status == "completed") {
      progress->finish_with_message(fmt::format(
          "Snapshot completed ({} MB)", one_decimal(double(size_member(*snapshot)) / 1048576.0)));
      break;
    }
    if (status == kReady) {
      progress->finish_with_message("Snapshot locally ready");
      break;
    }
    clock.sleep_for(std::chrono::seconds(1));
  }
  // Both breaks lead here and failures have returned earlier, so an ID on standard output means
  // the snapshot was completed or locally ready.
  return io.show(support::field_for_terminal(snapshot_id, io.stdout_terminal) + "\n");
}

}  // namespace

Outcome run_checkpoint(CliContext& context, const CheckpointOptions& options, const Io& io) {
  if (!options.sandbox_id) return std::unexpected(checkpoint_needs_sandbox());
  return create_snapshot(context, *options.sandbox_id, options, io);
}

}  // namespace qm::cli::sbx
