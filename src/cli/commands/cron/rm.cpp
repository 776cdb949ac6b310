/*
 * Deletes one cron schedule, named by an application and a schedule ID that are both required: the
 * grammar declares the arguments, the reader turns the matches into options, and the run step
 * sends the deletion and reports it.
 */
#include "cli/commands/cron/rm.hpp"

#include <fmt/format.h>

#include "cli/auth/context.hpp"
#include "cli/commands/cron.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "sdk/cron.hpp"

namespace qm::cli {

using namespace grammar;

std::optional<Guard> required_guard(const CronDeleteOptions&) {
  return Guard::Project;
}

Command cron_rm_command() {
  return Command("rm")
      .group(ArgGroup{"Delete", {"application", "schedule_id"}})
      .arg(cron_application_arg())
      .arg(Arg("schedule_id").value_name("SCHEDULE_ID").required().help("Schedule ID to delete"))
      .about("Delete a cron schedule");
}

std::expected<CronDeleteOptions, std::string> read_cron_rm(Matches& matches) {
  Reader r(matches);
  // Neither call can return an error from here; a refused argument surfaces through `finish`, so
  // the options count only once that has succeeded.
  CronDeleteOptions v{.application = r.required("application"),
                      .schedule_id = r.required("schedule_id")};
  return r.finish(std::move(v));
}

Outcome run_cron_rm(CliContext& context, const CronDeleteOptions& o, const Io& io) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The failure branch returns before the print, so the confirmation appears only after the
  // deletion call has succeeded.
  if (auto done =
          sdk::delete_cron_schedule(*client, context.namespace_, o.application, o.schedule_id);
      !done) {
    return std::unexpected(map_cron_sdk_error(std::move(done.error())));
  }
  return io.print(
      fmt::format("Cron schedule '{}' deleted from '{}'\n", o.schedule_id, o.application));
}

}  // namespace qm::cli
