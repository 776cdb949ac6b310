#pragma once

// `qm sbx logs streams`: the streams the persisted logs of a sandbox can be filtered by.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct LogsStreamsOptions {
  std::string sandbox_id;
  bool json = false;
  bool operator==(const LogsStreamsOptions&) const = default;
};

Command logs_streams_command();
[[nodiscard]] std::expected<LogsStreamsOptions, std::string> read_logs_streams(Matches& matches);
[[nodiscard]] Outcome run_logs_streams(CliContext& context, const LogsStreamsOptions& options,
                                       const Io& io);

}  // namespace qm::cli::sbx
