#pragma once

// `qm cron create` (also `qm app cron create`): a cron schedule for an application, with the
// input it sends on every invocation.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct CronCreateOptions {
  std::string application;
  std::string schedule;
  std::optional<std::string> input_json;
  std::optional<std::string> input_file;  // a file path
  bool operator==(const CronCreateOptions&) const = default;
};

std::optional<Guard> required_guard(const CronCreateOptions& options);

Command cron_create_command();
[[nodiscard]] std::expected<CronCreateOptions, std::string> read_cron_create(Matches& matches);
[[nodiscard]] Outcome run_cron_create(CliContext& context, const CronCreateOptions& options,
                                      const Io& io);

}  // namespace qm::cli
