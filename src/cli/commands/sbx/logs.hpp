#pragma once

// `qm sbx logs`: reads the persisted logs of a sandbox, or with `streams` lists the streams
// they can be filtered by.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands/sbx/enums.hpp"

namespace qm::cli::sbx {

// `qm sbx logs streams`.
struct LogsStreamsOptions {
  std::string sandbox_id;
  bool json = false;
  bool operator==(const LogsStreamsOptions&) const = default;
};

struct LogsSubcommand {
  std::variant<LogsStreamsOptions> value;
  bool operator==(const LogsSubcommand&) const = default;
};

// Both `subcommand` and `sandbox_id` may be absent; the handler refuses that.
struct LogsOptions {
  std::optional<LogsSubcommand> subcommand;
  std::optional<std::string> sandbox_id;
  std::vector<LogLevel> level;
  std::vector<std::string> process_id;
  std::optional<std::string> next_token;
  std::optional<std::uint64_t> head;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> body;
  bool json = false;
  bool operator==(const LogsOptions&) const = default;
};

Command logs_command();
std::expected<LogsOptions, std::string> read_logs(Matches& matches);
Outcome run_logs(CliContext& context, const LogsOptions& options, const Io& io);

// Log levels as the log service numbers them: one more than their position in the list of
// level names.
std::vector<std::uint8_t> log_levels_for_service(const std::vector<std::uint8_t>& levels);
CliError logs_needs_sandbox();  // neither a sandbox nor streams

}  // namespace qm::cli::sbx
