#pragma once

// `qm cron` (also `qm app cron`): the cron schedules of an application.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "sdk/cron.hpp"

namespace qm::cli {

struct CronCreateOptions {
  std::string application;
  std::string schedule;
  std::optional<std::string> input_json;
  std::optional<std::string> input_file;  // a file path
  bool operator==(const CronCreateOptions&) const = default;
};
struct CronListOptions {
  std::string application;
  bool operator==(const CronListOptions&) const = default;
};
struct CronDeleteOptions {
  std::string application;
  std::string schedule_id;
  bool operator==(const CronDeleteOptions&) const = default;
};
struct CronOptions {
  std::variant<CronCreateOptions, CronListOptions, CronDeleteOptions> value;
  bool operator==(const CronOptions&) const = default;
};

std::optional<Guard> required_guard(const CronOptions& options);

// The group `cron`, with create, ls and rm; its caller sets nothing more.
Command cron_command();
[[nodiscard]] std::expected<CronOptions, std::string> read_cron(Matches& matches);
[[nodiscard]] Outcome run_cron(CliContext& context, const CronOptions& options, const Io& io);

// The `ls` output: a table and a count line, or the sentence for an application without
// schedules. The rows are charged against `limit` (`ReplyTable`, as "failed to list cron
// schedules").
[[nodiscard]] std::expected<std::string, CliError> render_cron_schedules(
    std::string_view application, const std::vector<sdk::CronSchedule>& schedules,
    std::size_t limit);

}  // namespace qm::cli
