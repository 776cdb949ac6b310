/*
 * Creates, lists and deletes an application's cron schedules over HTTP, and renders millisecond
 * times as UTC text. The three calls build the same collection path first, and a refused name is
 * returned as an error before a request exists. Create and list then decode the reply through the
 * JSON records defined at the top, while delete ignores the reply body. The time rendering shares
 * no state with the calls and can be used alone.
 */
#include "sdk/cron.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/json/json_write.hpp"
#include "support/text/percent.hpp"
#include "support/time.hpp"

namespace qm::sdk {

using support::json_field;
using support::JsonRecord;

const JsonRecord<CronSchedule>& json_record(std::type_identity<CronSchedule>) {
  using R = CronSchedule;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The strings are the member names on the wire; renaming a C++ field must not change
  // them.
  static const JsonRecord<R> r{"CronSchedule",
                               {
                                   json_field("id", &R::id),
                                   json_field("application_name", &R::application_name),
                                   json_field("cron_expression", &R::cron_expression),
                                   json_field("next_fire_time_ms", &R::next_fire_time_ms),
                                   json_field("last_fired_at_ms", &R::last_fired_at_ms),
                                   json_field("enabled", &R::enabled),
                               }};
  return r;
}

const JsonRecord<ListCronSchedulesResponse>& json_record(
    std::type_identity<ListCronSchedulesResponse>) {
  static const JsonRecord<ListCronSchedulesResponse> r{
      "ListCronSchedulesResponse",
      {json_field("schedules", &ListCronSchedulesResponse::schedules)}};
  return r;
}

const JsonRecord<CreateCronScheduleResponse>& json_record(
    std::type_identity<CreateCronScheduleResponse>) {
  static const JsonRecord<CreateCronScheduleResponse> r{
      "CreateCronScheduleResponse",
      {json_field("schedule_id", &CreateCronScheduleResponse::schedule_id)}};
  return r;
}

std::string create_cron_schedule_body(const CreateCronScheduleRequest& request) {
  // ordered_json writes members in insertion order, so the order of these assignments is the order
  // in the body.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["cron_expression"] = request.cron_expression;
  if (request.input_base64) body["input_base64"] = *request.input_base64;
  return support::compact_json(body);
}

// Only the application name is checked here; the namespace is left to namespace_path, whose
// result, error included, is passed on as it is.
std::expected<std::string, SdkError> cron_schedules_path(std::string_view namespace_,
                                                         std::string_view application) {
  if (auto ok = check_path_id("application name", application); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return namespace_path(namespace_, fmt::format("applications/{}/cron-schedules",
                                                support::encode_path_segment(application)));
}

// The whole reply as exactly one JSON value, whitespace around it allowed.
constexpr support::JsonDecodeOptions kWholeReply{.max_depth = 128, .allow_trailing = false};

std::expected<CreateCronScheduleResponse, SdkError> create_cron_schedule(
    const CloudClient& client, std::string_view namespace_, std::string_view application,
    const CreateCronScheduleRequest& request) {
  auto path = cron_schedules_path(namespace_, application);
  if (!path) return std::unexpected(std::move(path.error()));
  auto builder = new_request(client, "POST", *path);
  builder.body(create_cron_schedule_body(request)).header("Content-Type", "application/json");
  return call_json<CreateCronScheduleResponse>(client, std::move(builder), kWholeReply);
}

std::expected<ListCronSchedulesResponse, SdkError> list_cron_schedules(
    const CloudClient& client, std::string_view namespace_, std::string_view application) {
  auto path = cron_schedules_path(namespace_, application);
  if (!path) return std::unexpected(std::move(path.error()));
  auto builder = new_request(client, "GET", *path);
  builder.header("Accept", "application/json");
  return call_json<ListCronSchedulesResponse>(client, std::move(builder), kWholeReply);
}

std::expected<void, SdkError> delete_cron_schedule(const CloudClient& client,
                                                   std::string_view namespace_,
                                                   std::string_view application,
                                                   std::string_view schedule_id) {
  // The path is checked before the schedule id, so when both are bad the caller sees the path's
  // error.
  auto path = cron_schedules_path(namespace_, application);
  if (!path) return std::unexpected(std::move(path.error()));
  // An empty id would otherwise aim the DELETE at the collection path with a trailing slash.
  if (auto ok = check_path_id("schedule id", schedule_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return call_dropping_body(
      client, new_request(client, "DELETE",
                          fmt::format("{}/{}", *path, support::encode_path_segment(schedule_id))));
}

using support::civil_from_days;
using support::CivilDate;
using support::floor_div;

std::string format_utc_timestamp(std::int64_t milliseconds) {
  // Floored, not truncated, so times before 1970 fall in the right second: -1 ms gives second -1,
  // day -1 and rest 86399, which prints as 1969-12-31 23:59:59.
  const std::int64_t seconds = floor_div(milliseconds, 1000);
  const std::int64_t days = floor_div(seconds, 86400);
  // Stays within 0 to 86399 because the day was floored too. For 1700000000000 ms the day is 19675
  // and the rest 80000, which is 22:13:20.
  const std::int64_t rest = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  if (date.year < -262143 || date.year > 262142) return std::to_string(milliseconds);
  std::string year;
  if (date.year < 0) {
    // The sign is written apart from the digits because a width of 4 would count it: year -5 gives
    // "-0005", not "-005".
    year = fmt::format("-{:04}", -date.year);
  } else if (date.year > 9999) {
    // Years of more than four digits carry a plus sign, as in "+12345".
    year = fmt::format("+{}", date.year);
  } else {
    year = fmt::format("{:04}", date.year);
  }
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, date.month, date.day,
                     rest / 3600, rest % 3600 / 60, rest % 60);
}

}  // namespace qm::sdk
