/*
 * Lists an application's cron schedules: the handler fetches them through the SDK client and
 * passes them to a separate rendering function, which returns the finished text or an error.
 * Output is shown only once the whole table is ready, so a failed rendering prints no partial
 * table.
 */
#include "cli/commands/cron/ls.hpp"

#include <fmt/format.h>

#include "cli/auth/context.hpp"
#include "cli/commands/cron.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"

namespace qm::cli {

using namespace grammar;

std::optional<Guard> required_guard(const CronListOptions&) {
  return Guard::Project;
}

Command cron_ls_command() {
  return Command("ls")
      .group(ArgGroup{"List", {"application"}})
      .arg(cron_application_arg())
      .about("List cron schedules for an application");
}

std::expected<CronListOptions, std::string> read_cron_ls(Matches& matches) {
  Reader r(matches);
  return r.finish(CronListOptions{r.required("application")});
}

std::expected<std::string, CliError> render_cron_schedules(
    std::string_view application, const std::vector<sdk::CronSchedule>& schedules,
    std::size_t limit) {
  // An empty list is a success with its own sentence, and no table is built.
  if (schedules.empty()) return fmt::format("no cron schedules found for '{}'\n", application);
  ReplyTable table({"ID", "Expression", "Next Run (UTC)", "Last Run (UTC)", "Status"}, limit,
                   "failed to list cron schedules");
  // Each row must give its cells in the order of the five headings above. A schedule that has not
  // fired has no last time and shows "never".
  auto rows = table.add_rows(schedules, [](const sdk::CronSchedule& s) {
    return std::vector<std::string>{
        s.id, s.cron_expression, sdk::format_utc_timestamp(s.next_fire_time_ms),
        s.last_fired_at_ms ? sdk::format_utc_timestamp(*s.last_fired_at_ms) : "never",
        s.enabled ? "active" : "disabled"};
  });
  if (!rows) return std::unexpected(rows.error());
  // The count line follows the number: one schedule gives "1 schedule", two give "2 schedules".
  return table.text(
      fmt::format("{} schedule{}\n", schedules.size(), schedules.size() == 1 ? "" : "s"));
}

Outcome run_cron_ls(CliContext& context, const CronListOptions& o, const Io& io) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The meter is attached to the client before the listing call and asked for its limit after it;
  // keep this order, as that limit bounds the table.
  const ReplyMeter meter(client->http_client);
  auto listed = sdk::list_cron_schedules(*client, context.namespace_, o.application);
  if (!listed) return std::unexpected(map_cron_sdk_error(std::move(listed.error())));
  auto text = render_cron_schedules(o.application, listed->schedules, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

}  // namespace qm::cli
