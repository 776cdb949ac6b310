#pragma once

// Cron schedules of an application: create, list and delete through the control plane, and
// the UTC rendering of the schedules' millisecond times.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "support/json/json_decode.hpp"

namespace qm::sdk {

struct CronSchedule {
  std::string id;
  std::string application_name;
  std::string cron_expression;
  std::int64_t next_fire_time_ms = 0;
  std::optional<std::int64_t> last_fired_at_ms;  // absent or null: never ran
  bool enabled = false;
};
const support::JsonRecord<CronSchedule>& json_record(std::type_identity<CronSchedule>);

struct ListCronSchedulesResponse {
  std::vector<CronSchedule> schedules;
};
const support::JsonRecord<ListCronSchedulesResponse>& json_record(
    std::type_identity<ListCronSchedulesResponse>);

struct CreateCronScheduleResponse {
  std::string schedule_id;
};
const support::JsonRecord<CreateCronScheduleResponse>& json_record(
    std::type_identity<CreateCronScheduleResponse>);

struct CreateCronScheduleRequest {
  std::string cron_expression;
  std::optional<std::string> input_base64;  // left out of the body when absent
};
// Compact JSON, `cron_expression` first.
std::string create_cron_schedule_body(const CreateCronScheduleRequest& request);

// "/v1/namespaces/{}/applications/{}/cron-schedules" with each value one encoded path
// segment; an empty, "." or ".." value is refused (`ClientError`) before any request.
[[nodiscard]] std::expected<std::string, SdkError> cron_schedules_path(
    std::string_view namespace_, std::string_view application);

[[nodiscard]] std::expected<CreateCronScheduleResponse, SdkError> create_cron_schedule(
    const CloudClient& client, std::string_view namespace_, std::string_view application,
    const CreateCronScheduleRequest& request);
[[nodiscard]] std::expected<ListCronSchedulesResponse, SdkError> list_cron_schedules(
    const CloudClient& client, std::string_view namespace_, std::string_view application);
// Any 2xx reply is success; its body is not read.
[[nodiscard]] std::expected<void, SdkError> delete_cron_schedule(const CloudClient& client,
                                                                 std::string_view namespace_,
                                                                 std::string_view application,
                                                                 std::string_view schedule_id);

// "2023-11-14 22:13:20 UTC" (milliseconds floored to the second); the plain number when the
// instant lies outside the years -262143 to 262142.
std::string format_utc_timestamp(std::int64_t milliseconds);

}  // namespace qm::sdk
