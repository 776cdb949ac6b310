#pragma once

// Wire records of sandbox processes: the process record with its managed (supervised) part,
// the process listing, the events of the process-run stream and the processes listed by the
// log-stream listing.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/json/json_decode.hpp"
#include "support/json/json_error.hpp"

namespace qm::sdk {

enum class RestartPolicy { Never, OnFailure, Always };
enum class HealthCheckType { Http, Tcp };
enum class ManagedProcessStatus { Starting, Running, BackingOff, Stopped };
enum class HealthStatus { Disabled, Starting, Healthy, Unhealthy };

// Wire names: "never", "on_failure", ...
std::string_view to_string(RestartPolicy value);
std::string_view to_string(HealthCheckType value);
std::string_view to_string(ManagedProcessStatus value);
std::string_view to_string(HealthStatus value);

struct RestartPolicyConfig {
  RestartPolicy policy = RestartPolicy::OnFailure;
  std::optional<std::uint32_t> max_restarts;
  std::uint64_t initial_backoff_ms = 500;
  std::uint64_t max_backoff_ms = 30000;
};

struct ProcessHealthCheck {
  HealthCheckType type = HealthCheckType::Http;
  std::uint16_t port = 0;
  std::optional<std::string> path;
  std::uint64_t initial_delay_ms = 5000;
  std::uint64_t interval_ms = 1000;
  std::uint64_t timeout_ms = 500;
  std::uint32_t failure_threshold = 3;
};

struct SupervisedProcessExit {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  nlohmann::json ended_at;  // null included
};

struct ProcessManagedInfo {
  std::string id;
  std::optional<std::string> name;
  ManagedProcessStatus status = ManagedProcessStatus::Starting;
  std::uint32_t restart_count = 0;
  RestartPolicyConfig restart;
  std::optional<ProcessHealthCheck> health_check;
  HealthStatus health_status = HealthStatus::Disabled;
  std::uint32_t consecutive_health_failures = 0;
  std::optional<SupervisedProcessExit> last_exit;
  std::optional<std::string> last_error;
  std::optional<nlohmann::json> next_restart_at;
};

struct ProcessInfo {
  std::optional<std::int64_t> handle;
  std::int64_t pid = 0;
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  bool stdin_writable = false;
  std::string command;
  std::vector<std::string> args;
  nlohmann::json started_at;  // held unchanged, null included
  std::optional<nlohmann::json> ended_at;
  std::optional<ProcessManagedInfo> managed;
};

struct ListProcessesResponse {
  std::vector<ProcessInfo> processes;
};

struct OutputEvent {
  std::string line;
  nlohmann::json timestamp;
  std::optional<std::string> stream;
};

// One event of the process-run stream; the service sends no tag, so the shape is told by
// the keys present.
struct RunProcessEvent {
  struct Started {
    std::int64_t pid = 0;
    nlohmann::json started_at;
  };
  struct Exited {
    std::optional<std::int64_t> exit_code;
    std::optional<std::int64_t> signal;
    bool oom_killed = false;
  };
  std::variant<Started, OutputEvent, Exited> event;
};

// One process that has written log records; all keys camelCase and required.
struct SandboxProcessLogFilter {
  std::string processId;
  std::string processPid;  // the process number comes as text
  std::string processCommand;
  std::string processManagedId;
  std::string processManagedName;
  std::int64_t firstSeen = 0;
  std::int64_t lastSeen = 0;
  std::uint64_t logCount = 0;
};

// Readers of a reply body. Path-tracking readers name the failing value ("processes[0].pid").
[[nodiscard]] std::expected<ProcessInfo, support::JsonPathError> decode_process_info(
    std::string_view body);
// A JSON null gives no value.
[[nodiscard]] std::expected<std::optional<ProcessManagedInfo>, support::JsonPathError>
decode_process_managed_info(std::string_view text);
[[nodiscard]] std::expected<ListProcessesResponse, support::JsonPathError>
decode_list_processes_response(std::string_view body);
// The event data of one server-sent event; fails with "data did not match any variant of
// untagged enum RunProcessEvent" when no shape fits, or with the reader's syntax error.
[[nodiscard]] std::expected<RunProcessEvent, support::JsonError> decode_run_process_event(
    std::string_view data);
// One log-stream entry, and the array of them; errors carry line and column only.
[[nodiscard]] std::expected<SandboxProcessLogFilter, support::JsonError> decode_process_log_filter(
    std::string_view text);
[[nodiscard]] std::expected<std::vector<SandboxProcessLogFilter>, support::JsonError>
decode_process_log_filters(std::string_view array_text);

// One JSON integer as an unsigned 64-bit value: negative integers are an invalid value,
// anything else that is not an integer a type error naming "u64".
support::JsonResult<std::uint64_t> read_json_u64(support::JsonReader& reader);
[[nodiscard]] std::expected<std::uint64_t, support::JsonError> read_json_u64(std::string_view text);

enum class OutputEventField { Line, Timestamp, Stream, Skip };
enum class ExitedField { ExitCode, Signal, OomKilled, Skip };
OutputEventField match_output_event_key(std::string_view key);
ExitedField match_exited_key(std::string_view key);

const support::JsonEnum<RestartPolicy>& json_enum(std::type_identity<RestartPolicy>);
const support::JsonEnum<HealthCheckType>& json_enum(std::type_identity<HealthCheckType>);
const support::JsonEnum<ManagedProcessStatus>& json_enum(std::type_identity<ManagedProcessStatus>);
const support::JsonEnum<HealthStatus>& json_enum(std::type_identity<HealthStatus>);
const support::JsonRecord<RestartPolicyConfig>& json_record(
    std::type_identity<RestartPolicyConfig>);
const support::JsonRecord<ProcessHealthCheck>& json_record(std::type_identity<ProcessHealthCheck>);
const support::JsonRecord<SupervisedProcessExit>& json_record(
    std::type_identity<SupervisedProcessExit>);
const support::JsonRecord<ProcessManagedInfo>& json_record(std::type_identity<ProcessManagedInfo>);
const support::JsonRecord<ProcessInfo>& json_record(std::type_identity<ProcessInfo>);
const support::JsonRecord<ListProcessesResponse>& json_record(
    std::type_identity<ListProcessesResponse>);
const support::JsonRecord<OutputEvent>& json_record(std::type_identity<OutputEvent>);
const support::JsonRecord<RunProcessEvent::Started>& json_record(
    std::type_identity<RunProcessEvent::Started>);
const support::JsonRecord<RunProcessEvent::Exited>& json_record(
    std::type_identity<RunProcessEvent::Exited>);
const support::JsonRecord<SandboxProcessLogFilter>& json_record(
    std::type_identity<SandboxProcessLogFilter>);

// Writers, fields in declaration order; an absent optional field is left out.
nlohmann::ordered_json to_json(const RestartPolicyConfig& value);
nlohmann::ordered_json to_json(const ProcessHealthCheck& value);
nlohmann::ordered_json to_json(const ProcessInfo& value);

}  // namespace qm::sdk
