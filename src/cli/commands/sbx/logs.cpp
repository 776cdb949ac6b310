/*
 * Defines the grammar of `qm sbx logs`, reads its matches into options and fetches one page of
 * persisted logs. A run checks that a sandbox was named, builds the query, gets the raw body
 * through fetch_log_body, decodes it, then prints JSON or text lines. The streams subcommand
 * reaches its own endpoint through the same fetch_log_body, so both share how the sandbox is
 * resolved, how the address is built and how a failed request is worded.
 */
#include "cli/commands/sbx/logs.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/commands/sbx/logs/streams.hpp"
#include "cli/commands/sbx/shared/log_text.hpp"
#include "cli/commands/sbx/shared/path_segment.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/json_output.hpp"
#include "sdk/sandbox_replies.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

using namespace grammar;

namespace {

// The subcommands, in help order.
const std::vector<CommandEntry>& logs_commands() {
  // A function-local static is built once, on first use, so the returned reference stays valid.
  // The grammar and the reader both take this list, which keeps the words offered and the words
  // dispatched in step.
  static const std::vector<CommandEntry> list = {
      command_entry<logs_streams_command, read_logs_streams, run_logs_streams>(),
  };
  return list;
}

}  // namespace

Command logs_command() {
  Command logs("logs");
  // These ids repeat the ones given to the args below and looked up in read_logs, so a renamed arg
  // has to change in all three places.
  logs.group(ArgGroup{
      "LogsCliArgs",
      {"sandbox_id", "level", "process_id", "next_token", "head", "tail", "body", "json"}});
  logs.arg(positional("sandbox_id", "Sandbox ID or name"));
  logs.arg(std::move(repeated(option("level", "level", "Filter by log level"))
                         .value_parser(enum_parser(ValueEnum<LogLevel>::values))));
  logs.arg(repeated(
      option("process_id", "process-id", "Filter by stable process ID from `sbx logs streams`")));
  logs.arg(option("next_token", "next-token", "Pagination token returned by a previous response"));
  // run_logs copies head and tail into the query without comparing them; the rule that they
  // exclude each other is stated here in the grammar.
  logs.arg(std::move(option("head", "head", "Read the oldest N logs")
                         .value_parser(ValueParser::u64())
                         .conflicts_with("tail")));
  logs.arg(
      std::move(option("tail", "tail", "Read the newest N logs").value_parser(ValueParser::u64())));
  logs.arg(option("body", "body", "Case-insensitive body text search"));
  logs.arg(flag("json", "json", "Print JSON"));
  logs.about("Read persisted sandbox logs");
  return with_subcommands(std::move(logs), logs_commands());
}

// Gives back options bound to the handler that will run them: those of the subcommand's reader, or
// LogsOptions paired with run_logs.
ReadResult read_logs(Matches& m) {
  // A subcommand word wins over the optional SANDBOX_ID; the parser already put it apart.
  if (m.subcommand_name()) return read_subcommand(m, logs_commands());
  Reader r(m);
  LogsOptions v{
      .sandbox_id = r.optional("sandbox_id"),
      .level = r.choices<LogLevel>("level"),
      .process_id = r.list("process_id"),
      .next_token = r.optional("next_token"),
      .head = r.optional<std::uint64_t>("head"),
      .tail = r.optional<std::uint64_t>("tail"),
      .body = r.optional("body"),
      .json = r.flag("json"),
  };
  // The reads above return plain values, so finish is where a failed read becomes an error; the
  // options are not to be used before it.
  auto options = r.finish(std::move(v));
  if (!options) return std::unexpected(std::move(options.error()));
  return ParsedCommand(std::move(*options), run_logs);
}

// Positions {0, 2} become {1, 3}: order and duplicates are kept, and empty input gives empty
// output. Positions must stay below 255, the largest value the result type holds.
std::vector<std::uint8_t> log_levels_for_service(const std::vector<std::uint8_t>& levels) {
  std::vector<std::uint8_t> out;
  out.reserve(levels.size());
  for (auto l : levels) out.push_back(static_cast<std::uint8_t>(l + 1));
  return out;
}

CliError logs_needs_sandbox() {
  return CliError::other("logs requires a sandbox ID or the 'streams' subcommand");
}

namespace {

// "{API URL}/v1/namespaces/{namespace}/sandboxes/{id}": the log endpoints sit under the API
// itself, for a hosted deployment as for a local one.
std::expected<std::string, CliError> log_base_url(const CliContext& context,
                                                  std::string_view sandbox_id) {
  // The ID is checked and encoded before it joins the path, so it stays a single segment.
  auto segment = path_segment(sandbox_id, "sandbox ID");
  if (!segment) return std::unexpected(std::move(segment.error()));
  // Trimming works on a view, so the context keeps its URL as configured. An API URL ending in
  // `//` loses both slashes before the path is joined on.
  std::string_view api = context.api_url;
  while (api.ends_with('/')) api.remove_suffix(1);
  return namespace_url(api, context.namespace_, "sandboxes/" + *segment);
}

}  // namespace

// Stops at the first step that fails and passes that error on. Here `tail` is a URL suffix, not
// the --tail option: it is appended as it stands, so it must start with its own slash and be
// encoded already.
std::expected<std::string, CliError> fetch_log_body(const CliContext& context,
                                                    std::string_view sandbox_id,
                                                    std::string_view tail, std::string_view what) {
  auto sandbox = resolve_sandbox(context, sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The user may have typed a name, so the address is built from the ID in the resolved record.
  auto base = log_base_url(context, sandbox->sandbox_id);
  if (!base) return std::unexpected(std::move(base.error()));
  auto response = send_checked(*client, support::Request("GET", *base + std::string(tail)),
                               fmt::format("{} request failed", what));
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = response->bytes();
  if (!body) return std::unexpected(CliError(std::move(body.error())));
  return std::move(*body);
}

Outcome run_logs(CliContext& context, const LogsOptions& options, const Io& io) {
  // Checked before any request goes out, so a missing sandbox is reported without touching the
  // network.
  if (!options.sandbox_id) return std::unexpected(logs_needs_sandbox());
  std::vector<std::uint8_t> positions;
  // The enum's numeric values serve as positions in the list of level names, so reordering
  // LogLevel would change what is sent: value 0 goes out as 1.
  for (auto level : options.level) positions.push_back(static_cast<std::uint8_t>(level));
  LogQuery query{.levels = log_levels_for_service(positions),
                 .process_ids = options.process_id,
                 .next_token = options.next_token,
                 .head = options.head,
                 .tail = options.tail,
                 .body = options.body};
  std::string tail = "/logs";
  // The question mark is added only when there is something to follow it; an empty query leaves
  // the path as `/logs`.
  if (auto q = log_query_string(query); !q.empty()) tail += "?" + q;
  auto body = fetch_log_body(context, *options.sandbox_id, tail, "sandbox logs");
  if (!body) return std::unexpected(std::move(body.error()));
  auto page = sdk::decode_sandbox_logs_response(*body);
  if (!page) return std::unexpected(CliError(std::move(page.error())));
  // JSON is written from the decoded page rather than the raw body, so a reply that does not
  // decode fails with --json too.
  if (options.json) return print_json(io, sdk::to_json(*page));
  if (auto printed = io.show(log_lines_text(*page)); !printed) return printed;
  // The token goes out as a note on standard error, after the log lines, so piped log text stays
  // free of it. It comes from the reply, hence the escaping for terminals.
  if (page->nextToken)
    io.note(support::for_terminal(
        fmt::format("nextToken: {}\n",
                    support::field_for_terminal(*page->nextToken, io.stderr_terminal)),
        io.stderr_terminal));
  return {};
}

}  // namespace qm::cli::sbx
