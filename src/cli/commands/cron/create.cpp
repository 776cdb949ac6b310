/*
 * Creates a cron schedule: the options are read from the matches, the input is loaded from the
 * inline text or the file, and one request goes out through the SDK client. Input problems are
 * found before the client is made, so they are reported as usage errors without any call to the
 * platform.
 */
#include "cli/commands/cron/create.hpp"

#include <fmt/format.h>

#include "cli/auth/context.hpp"
#include "cli/commands/cron.hpp"
#include "cli/defaults.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "sdk/cron.hpp"
#include "support/crypto.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

using namespace grammar;

// ParsedCommand finds this overload at compile time through the record's type. If it were not
// declared beside the record, the command would still build but would fall back to its group's
// guard, or to none.
std::optional<Guard> required_guard(const CronCreateOptions&) {
  return Guard::Project;
}

Command cron_create_command() {
  return Command("create")
      .group(ArgGroup{"Create", {"application", "schedule", "input_json", "input_file"}})
      .arg(cron_application_arg())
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
      .about("Create a cron schedule for an application");
}

std::expected<CronCreateOptions, std::string> read_cron_create(Matches& matches) {
  Reader r(matches);
  CronCreateOptions v{.application = r.required("application"),
                      .schedule = r.required("schedule"),
                      .input_json = r.optional("input_json"),
                      .input_file = r.optional("input_file")};
  return r.finish(std::move(v));
}

Outcome run_cron_create(CliContext& context, const CronCreateOptions& o, const Io& io) {
  // The grammar already declares the two options as conflicting; this covers a record that was
  // filled in without the parser.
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
    // The text is passed on as typed: it is not parsed here, so malformed JSON is not noticed at
    // this point.
    input = *o.input_json;
  }
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  sdk::CreateCronScheduleRequest request{o.schedule, std::nullopt};
  // The input travels as base64, so arbitrary file bytes fit in the request: the text {} becomes
  // e30=. Without input the field stays unset, while an empty file still counts as input and sets
  // it.
  if (input) request.input_base64 = support::base64_encode(*input);
  auto created = sdk::create_cron_schedule(*client, context.namespace_, o.application, request);
  if (!created) return std::unexpected(map_cron_sdk_error(std::move(created.error())));
  // The id comes from the reply, so it goes through field_for_terminal, which is told whether
  // standard output is a terminal.
  return io.show(
      fmt::format("Cron schedule created for '{}': {}\n", o.application,
                  support::field_for_terminal(created->schedule_id, io.stdout_terminal)));
}

}  // namespace qm::cli
