#pragma once

// `qm cron ls` (also `qm app cron ls`): the cron schedules of an application.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "sdk/cron.hpp"

namespace qm::cli {

struct CronListOptions {
  std::string application;
  bool operator==(const CronListOptions&) const = default;
};

std::optional<Guard> required_guard(const CronListOptions& options);

Command cron_ls_command();
[[nodiscard]] std::expected<CronListOptions, std::string> read_cron_ls(Matches& matches);
[[nodiscard]] Outcome run_cron_ls(CliContext& context, const CronListOptions& options,
                                  const Io& io);

// The `ls` output: a table and a count line, or the sentence for an application without
// schedules. The rows are charged against `limit` (`ReplyTable`, as "failed to list cron
// schedules").
[[nodiscard]] std::expected<std::string, CliError> render_cron_schedules(
    std::string_view application, const std::vector<sdk::CronSchedule>& schedules,
    std::size_t limit);

}  // namespace qm::cli
