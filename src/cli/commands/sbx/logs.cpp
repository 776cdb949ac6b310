#include "cli/commands/sbx/logs.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command logs_command() {
  Command logs("logs");
  logs.group(ArgGroup{
      "LogsCliArgs",
      {"sandbox_id", "level", "process_id", "next_token", "head", "tail", "body", "json"}});
  logs.subcommand(leaf("streams", "List streams available for persisted sandbox log filtering",
                       "Streams", {sandbox_id(), flag("json", "json", "Print JSON")}));
  logs.arg(positional("sandbox_id", "Sandbox ID or name"));
  logs.arg(std::move(repeated(option("level", "level", "Filter by log level"))
                         .value_parser(enum_parser(ValueEnum<LogLevel>::values))));
  logs.arg(repeated(
      option("process_id", "process-id", "Filter by stable process ID from `sbx logs streams`")));
  logs.arg(option("next_token", "next-token", "Pagination token returned by a previous response"));
  logs.arg(std::move(option("head", "head", "Read the oldest N logs")
                         .value_parser(ValueParser::u64())
                         .conflicts_with("tail")));
  logs.arg(
      std::move(option("tail", "tail", "Read the newest N logs").value_parser(ValueParser::u64())));
  logs.arg(option("body", "body", "Case-insensitive body text search"));
  logs.arg(flag("json", "json", "Print JSON"));
  logs.about("Read persisted sandbox logs");
  return logs;
}

std::expected<LogsOptions, std::string> read_logs(Matches& m) {
  std::optional<LogsSubcommand> subcommand;
  if (const std::string* name = m.subcommand_name(); name && *name == "streams") {
    auto sub = m.remove_subcommand();
    if (!sub) return std::unexpected(support::args::missing_subcommand_text());
    Reader s(sub->second);
    LogsStreamsOptions streams{.sandbox_id = s.required("sandbox_id"), .json = s.flag("json")};
    auto read = s.finish(std::move(streams));
    if (!read) return std::unexpected(std::move(read.error()));
    subcommand = LogsSubcommand{std::move(*read)};
  }
  Reader r(m);
  LogsOptions v{
      .subcommand = std::move(subcommand),
      .sandbox_id = r.optional("sandbox_id"),
      .level = r.choices<LogLevel>("level"),
      .process_id = r.list("process_id"),
      .next_token = r.optional("next_token"),
      .head = r.optional<std::uint64_t>("head"),
      .tail = r.optional<std::uint64_t>("tail"),
      .body = r.optional("body"),
      .json = r.flag("json"),
  };
  return r.finish(std::move(v));
}

std::vector<std::uint8_t> log_levels_for_service(const std::vector<std::uint8_t>& levels) {
  std::vector<std::uint8_t> out;
  out.reserve(levels.size());
  for (auto l : levels) out.push_back(static_cast<std::uint8_t>(l + 1));
  return out;
}

CliError logs_needs_sandbox() {
  return CliError::other("logs requires a sandbox ID or the 'streams' subcommand");
}

Outcome run_logs(CliContext&, const LogsOptions& options, const Io&) {
  if (options.subcommand) return std::unexpected(not_built("sbx logs streams"));
  if (!options.sandbox_id) return std::unexpected(logs_needs_sandbox());
  return std::unexpected(not_built("sbx logs"));
}

}  // namespace qm::cli::sbx
