#pragma once

// `qm sbx logs`: reads the persisted logs of a sandbox; its subcommand `streams` (in logs/)
// lists the streams they can be filtered by.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands/sbx/shared/enums.hpp"

namespace qm::cli::sbx {

// `sandbox_id` may be absent; the handler refuses that.
struct LogsOptions {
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

// The command with its subcommand; the reader gives `streams` when it was written, else the
// log reading of `LogsOptions`.
Command logs_command();
[[nodiscard]] ReadResult read_logs(Matches& matches);
[[nodiscard]] Outcome run_logs(CliContext& context, const LogsOptions& options, const Io& io);

// Log levels as the log service numbers them: one more than their position in the list of
// level names.
std::vector<std::uint8_t> log_levels_for_service(const std::vector<std::uint8_t>& levels);
CliError logs_needs_sandbox();  // neither a sandbox nor streams

// Resolves the sandbox and fetches the body of "{log base URL}{tail}"; `what` names the
// request in the failure text.
[[nodiscard]] std::expected<std::string, CliError> fetch_log_body(const CliContext& context,
                                                                  std::string_view sandbox_id,
                                                                  std::string_view tail,
                                                                  std::string_view what);
}  // namespace qm::cli::sbx
