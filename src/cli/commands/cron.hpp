#pragma once

// `qm cron` (also `qm app cron`): the cron schedules of applications. Until its grammar lands it
// takes any words after it.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli {

struct CronOptions {
  std::vector<std::string> words;
  bool operator==(const CronOptions&) const = default;
};

Command cron_command();
std::expected<CronOptions, std::string> read_cron(Matches& matches);
Outcome run_cron(CliContext& context, const CronOptions& options, const Io& io);

}  // namespace qm::cli
