#pragma once

// `qm cron rm` (also `qm app cron rm`): deletes a cron schedule of an application.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct CronDeleteOptions {
  std::string application;
  std::string schedule_id;
  bool operator==(const CronDeleteOptions&) const = default;
};

std::optional<Guard> required_guard(const CronDeleteOptions& options);

Command cron_rm_command();
[[nodiscard]] std::expected<CronDeleteOptions, std::string> read_cron_rm(Matches& matches);
[[nodiscard]] Outcome run_cron_rm(CliContext& context, const CronDeleteOptions& options,
                                  const Io& io);

}  // namespace qm::cli
