#include "cli/commands/cron.hpp"

#include <fmt/format.h>

#include "cli/auth/context.hpp"
#include "cli/defaults.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "support/crypto.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/overloaded.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

using namespace grammar;

namespace {

Arg application_arg() {
  return Arg("application").value_name("APPLICATION").required().help("Application name");
}

}  // namespace

Command cron_command() {
  Command c = group_command("cron");
  c.subcommand(
      Command("create")
          .group(ArgGroup{"Create", {"application", "schedule", "input_json", "input_file"}})
          .arg(application_arg())
          .arg(option("schedule", "schedule", 's',
                      "Cron expression (5-field, minimum 60-second interval, e.g. \"0 * * * *\")")
                   .value_name("SCHEDULE")
                   .required())
          .arg(option("input_json", "input-json", 'j',
                      "Inline JSON to send as input on every invocation")
                   .value_name("INPUT_JSON")
                   .conflicts_with("input_file"))
          .arg(option("input_file", "input-file", 'f',
                      "Path to a file whose bytes are sent as input on every invocation")
                   .value_name("INPUT_FILE")
                   .conflicts_with("input_json"))
          .about("Create a cron schedule for an application"));
  c.subcommand(Command("ls")
                   .group(ArgGroup{"List", {"application"}})
                   .arg(application_arg())
                   .about("List cron schedules for an application"));
  c.subcommand(
      Command("rm")
          .group(ArgGroup{"Delete", {"application", "schedule_id"}})
          .arg(application_arg())
          .arg(
              Arg("schedule_id").value_name("SCHEDULE_ID").required().help("Schedule ID to delete"))
          .about("Delete a cron schedule"));
  return c.about("Manage cron schedules for applications");
}

std::expected<CronOptions, std::string> read_cron(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  Reader r(m);
  if (name == "create") {
    CronCreateOptions v{.application = r.required("application"),
                        .schedule = r.required("schedule"),
                        .input_json = r.optional("input_json"),
                        .input_file = r.optional("input_file")};
    auto done = r.finish(std::move(v));
    if (!done) return std::unexpected(std::move(done.error()));
    return CronOptions{std::move(*done)};
  }
  if (name == "ls") {
    auto done = r.finish(CronListOptions{r.required("application")});
    if (!done) return std::unexpected(std::move(done.error()));
    return CronOptions{std::move(*done)};
  }
  if (name == "rm") {
    CronDeleteOptions v{.application = r.required("application"),
                        .schedule_id = r.required("schedule_id")};
    auto done = r.finish(std::move(v));
    if (!done) return std::unexpected(std::move(done.error()));
    return CronOptions{std::move(*done)};
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

std::expected<std::string, CliError> render_cron_schedules(
    std::string_view application, const std::vector<sdk::CronSchedule>& schedules,
    std::size_t limit) {
  if (schedules.empty()) return fmt::format("no cron schedules found for '{}'\n", application);
  ReplyTable table({"ID", "Expression", "Next Run (UTC)", "Last Run (UTC)", "Status"}, limit,
                   "failed to list cron schedules");
  auto rows = table.add_rows(schedules, [](const sdk::CronSchedule& s) {
    return std::vector<std::string>{
        s.id, s.cron_expression, sdk::format_utc_timestamp(s.next_fire_time_ms),
        s.last_fired_at_ms ? sdk::format_utc_timestamp(*s.last_fired_at_ms) : "never",
        s.enabled ? "active" : "disabled"};
  });
  if (!rows) return std::unexpected(rows.error());
  return table.text(
      fmt::format("{} schedule{}\n", schedules.size(), schedules.size() == 1 ? "" : "s"));
}

namespace {

Outcome create(CliContext& context, const CronCreateOptions& o, const Io& io) {
  if (o.input_json && o.input_file) {
    return std::unexpected(CliError::usage("--input-json and --input-file are mutually exclusive"));
  }
  std::optional<std::string> input;
  if (o.input_file) {
    auto bytes = support::read_file(*o.input_file, kInputFileLimit, {.pipes = true});
    if (!bytes) {
      return std::unexpected(CliError::usage(
          fmt::format("could not read input file '{}': {}", *o.input_file, bytes.error().text())));
    }
    input = std::move(*bytes);
  } else if (o.input_json) {
    input = *o.input_json;
  }
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  sdk::CreateCronScheduleRequest request{o.schedule, std::nullopt};
  if (input) request.input_base64 = support::base64_encode(*input);
  auto created = sdk::create_cron_schedule(*client, context.namespace_, o.application, request);
  if (!created) return std::unexpected(map_cron_sdk_error(std::move(created.error())));
  return io.show(
      fmt::format("Cron schedule created for '{}': {}\n", o.application,
                  support::field_for_terminal(created->schedule_id, io.stdout_terminal)));
}

Outcome list(CliContext& context, const CronListOptions& o, const Io& io) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  const ReplyMeter meter(client->http_client);
  auto listed = sdk::list_cron_schedules(*client, context.namespace_, o.application);
  if (!listed) return std::unexpected(map_cron_sdk_error(std::move(listed.error())));
  auto text = render_cron_schedules(o.application, listed->schedules, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

Outcome remove(CliContext& context, const CronDeleteOptions& o, const Io& io) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto done =
          sdk::delete_cron_schedule(*client, context.namespace_, o.application, o.schedule_id);
      !done) {
    return std::unexpected(map_cron_sdk_error(std::move(done.error())));
  }
  return io.print(
      fmt::format("Cron schedule '{}' deleted from '{}'\n", o.schedule_id, o.application));
}

}  // namespace

std::optional<Guard> required_guard(const CronOptions&) {
  return Guard::Project;
}

Outcome run_cron(CliContext& context, const CronOptions& options, const Io& io) {
  return std::visit(support::overloaded{
                        [&](const CronCreateOptions& o) { return create(context, o, io); },
                        [&](const CronListOptions& o) { return list(context, o, io); },
                        [&](const CronDeleteOptions& o) { return remove(context, o, io); },
                    },
                    options.value);
}

}  // namespace qm::cli
