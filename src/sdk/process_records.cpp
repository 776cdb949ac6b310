/*
 * Maps process records, enums and run events between JSON and C++ types. Tables built once per
 * type hold the member and enum names, and the decode functions hand the text to the support
 * library, which works from those types. Run events carry no tag naming their shape, so they are
 * told apart by their members: a single pass handles the usual event, and a slower path tries each
 * shape in turn and words the errors. The order Started, output, Exited is the same in both paths
 * and has to stay so.
 */
#include "sdk/process_records.hpp"

#include <limits>

#include "support/json/json.hpp"

namespace qm::sdk {

using support::json_field;
using support::JsonEnum;
using support::JsonRecord;

const JsonEnum<RestartPolicy>& json_enum(std::type_identity<RestartPolicy>) {
  // wire_name uses the enumerator's number as an index into this list, so the names must stand in
  // the order of the enum's declaration. Here the value 1 is written "on_failure". The same holds
  // for the three tables below.
  static const JsonEnum<RestartPolicy> e{{"never", "on_failure", "always"}};
  return e;
}
const JsonEnum<HealthCheckType>& json_enum(std::type_identity<HealthCheckType>) {
  static const JsonEnum<HealthCheckType> e{{"http", "tcp"}};
  return e;
}
const JsonEnum<ManagedProcessStatus>& json_enum(std::type_identity<ManagedProcessStatus>) {
  static const JsonEnum<ManagedProcessStatus> e{{"starting", "running", "backing_off", "stopped"}};
  return e;
}
const JsonEnum<HealthStatus>& json_enum(std::type_identity<HealthStatus>) {
  static const JsonEnum<HealthStatus> e{{"disabled", "starting", "healthy", "unhealthy"}};
  return e;
}

namespace {
// Looks up the table through the type_identity overload for E, so a new enum needs just its
// json_enum function to work here. at() checks the index, so a number cast from outside the enum
// does not read past the names.
template <typename E>
std::string_view wire_name(E value) {
  return json_enum(std::type_identity<E>{}).names.at(static_cast<std::size_t>(value));
}
}  // namespace

std::string_view to_string(RestartPolicy value) {
  return wire_name(value);
}
std::string_view to_string(HealthCheckType value) {
  return wire_name(value);
}
std::string_view to_string(ManagedProcessStatus value) {
  return wire_name(value);
}
std::string_view to_string(HealthStatus value) {
  return wire_name(value);
}

// Members marked defaulted() may be missing from the JSON, in which case the field keeps its
// default. That differs from null, which such a member does not accept.
const JsonRecord<RestartPolicyConfig>& json_record(std::type_identity<RestartPolicyConfig>) {
  using R = RestartPolicyConfig;
  static const JsonRecord<R> r{
      "RestartPolicyConfig",
      {
          json_field("policy", &R::policy).defaulted(),
          json_field("max_restarts", &R::max_restarts),
          json_field("initial_backoff_ms", &R::initial_backoff_ms).defaulted(),
          json_field("max_backoff_ms", &R::max_backoff_ms).defaulted(),
      }};
  return r;
}

const JsonRecord<ProcessHealthCheck>& json_record(std::type_identity<ProcessHealthCheck>) {
  using R = ProcessHealthCheck;
  static const JsonRecord<R> r{
      "ProcessHealthCheck",
      {
          json_field("type", &R::type),
          json_field("port", &R::port),
          json_field("path", &R::path),
          json_field("initial_delay_ms", &R::initial_delay_ms).defaulted(),
          json_field("interval_ms", &R::interval_ms).defaulted(),
          json_field("timeout_ms", &R::timeout_ms).defaulted(),
          json_field("failure_threshold", &R::failure_threshold).defaulted(),
      }};
  return r;
}

const JsonRecord<SupervisedProcessExit>& json_record(std::type_identity<SupervisedProcessExit>) {
  using R = SupervisedProcessExit;
  static const JsonRecord<R> r{"SupervisedProcessExit",
                               {
                                   json_field("exit_code", &R::exit_code),
                                   json_field("signal", &R::signal),
                                   json_field("oom_killed", &R::oom_killed).defaulted(),
                                   json_field("ended_at", &R::ended_at),
                               }};
  return r;
}

const JsonRecord<ProcessManagedInfo>& json_record(std::type_identity<ProcessManagedInfo>) {
  using R = ProcessManagedInfo;
  static const JsonRecord<R> r{
      "ProcessManagedInfo",
      {
          json_field("id", &R::id),
          json_field("name", &R::name),
          json_field("status", &R::status),
          json_field("restart_count", &R::restart_count),
          json_field("restart", &R::restart),
          json_field("health_check", &R::health_check),
          json_field("health_status", &R::health_status),
          json_field("consecutive_health_failures", &R::consecutive_health_failures),
          json_field("last_exit", &R::last_exit),
          json_field("last_error", &R::last_error),
          json_field("next_restart_at", &R::next_restart_at),
      }};
  return r;
}

const JsonRecord<ProcessInfo>& json_record(std::type_identity<ProcessInfo>) {
  using R = ProcessInfo;
  static const JsonRecord<R> r{"ProcessInfo",
                               {
                                   json_field("handle", &R::handle),
                                   json_field("pid", &R::pid),
                                   json_field("status", &R::status),
                                   json_field("exit_code", &R::exit_code),
                                   json_field("signal", &R::signal),
                                   json_field("oom_killed", &R::oom_killed).defaulted(),
                                   json_field("stdin_writable", &R::stdin_writable).defaulted(),
                                   json_field("command", &R::command),
                                   json_field("args", &R::args).defaulted(),
                                   json_field("started_at", &R::started_at),
                                   json_field("ended_at", &R::ended_at),
                                   json_field("managed", &R::managed),
                               }};
  return r;
}

const JsonRecord<ListProcessesResponse>& json_record(std::type_identity<ListProcessesResponse>) {
  using R = ListProcessesResponse;
  static const JsonRecord<R> r{"ListProcessesResponse", {json_field("processes", &R::processes)}};
  return r;
}

// read_event_once repeats the demands of this record by hand: line must be a string, timestamp
// must be present, and stream may be missing or null. A change to the members here needs the same
// change there, or the two paths will judge an event differently.
const JsonRecord<OutputEvent>& json_record(std::type_identity<OutputEvent>) {
  using R = OutputEvent;
  static const JsonRecord<R> r{"OutputEvent",
                               {
                                   json_field("line", &R::line),
                                   json_field("timestamp", &R::timestamp),
                                   json_field("stream", &R::stream),
                               }};
  return r;
}

// The single-pass reader has its own copy of these demands too: pid must be an integer and
// started_at must be present, though its value may be null.
const JsonRecord<RunProcessEvent::Started>& json_record(
    std::type_identity<RunProcessEvent::Started>) {
  using R = RunProcessEvent::Started;
  static const JsonRecord<R> r{
      "variant RunProcessEvent::Started",
      {json_field("pid", &R::pid), json_field("started_at", &R::started_at)},
      false,
      false};
  return r;
}

// No member of this shape is required, so even an empty object decodes as an exit without code or
// signal. This is why it must be tried after the other two shapes.
const JsonRecord<RunProcessEvent::Exited>& json_record(
    std::type_identity<RunProcessEvent::Exited>) {
  using R = RunProcessEvent::Exited;
  static const JsonRecord<R> r{"variant RunProcessEvent::Exited",
                               {
                                   json_field("exit_code", &R::exit_code),
                                   json_field("signal", &R::signal),
                                   json_field("oom_killed", &R::oom_killed).defaulted(),
                               },
                               false,
                               false};
  return r;
}

const JsonRecord<SandboxProcessLogFilter>& json_record(
    std::type_identity<SandboxProcessLogFilter>) {
  using R = SandboxProcessLogFilter;
  static const JsonRecord<R> r{"SandboxProcessLogFilter",
                               {
                                   json_field("processId", &R::processId),
                                   json_field("processPid", &R::processPid),
                                   json_field("processCommand", &R::processCommand),
                                   json_field("processManagedId", &R::processManagedId),
                                   json_field("processManagedName", &R::processManagedName),
                                   json_field("firstSeen", &R::firstSeen),
                                   json_field("lastSeen", &R::lastSeen),
                                   json_field("logCount", &R::logCount),
                               }};
  return r;
}

std::expected<ProcessInfo, support::JsonPathError> decode_process_info(std::string_view body) {
  return support::decode_json_path<ProcessInfo>(body);
}

std::expected<std::optional<ProcessManagedInfo>, support::JsonPathError>
decode_process_managed_info(std::string_view text) {
  return support::decode_json_path<std::optional<ProcessManagedInfo>>(text);
}

std::expected<ListProcessesResponse, support::JsonPathError> decode_list_processes_response(
    std::string_view body) {
  return support::decode_json_path<ListProcessesResponse>(body);
}

namespace {

// A member's value as the three event shapes judge it.
struct EventValue {
  // Absent also marks a key not met so far, which the check for repeated keys relies on. Other
  // stands for a value that is present but has no use as a string, integer or boolean here, such
  // as an array, a fraction or an integer too large for int64.
  enum class Type { Absent, Null, Bool, Int, String, Other };
  Type type = Type::Absent;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;
  nlohmann::json value;  // kept only for the members that hold any value
};

// Each enumerator is an index twice over: into kKeys in event_key and into the array of eight
// values in read_event_once. Adding a key means extending all three in the same order.
enum EventKey { kPid, kStartedAt, kLine, kTimestamp, kStream, kExitCode, kSignal, kOomKilled };

std::optional<EventKey> event_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"pid",    "started_at", "line",   "timestamp",
                                               "stream", "exit_code",  "signal", "oom_killed"};
  // "stream" is found at index 4, which is kStream. The comparison is exact, so "Stream" counts as
  // unknown.
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (key == kKeys[i]) return static_cast<EventKey>(i);
  }
  return std::nullopt;
}

// Consumes exactly one value from the reader and files it under its type. A value of the wrong
// type is no error here; it is recorded, and the shape tests decide later. Errors come from text
// the reader cannot read.
support::JsonResult<void> read_event_value(support::JsonReader& r, EventKey key, EventValue& v) {
  using Type = EventValue::Type;
  // These two members may hold any JSON, so the value is kept whole. A null is recorded as Null
  // rather than Absent, which lets the tests for a present member succeed on it.
  if (key == kStartedAt || key == kTimestamp) {
    auto any = r.read_value<nlohmann::json>();
    if (!any) return std::unexpected(std::move(any.error()));
    v.type = any->is_null() ? Type::Null : Type::Other;
    v.value = std::move(*any);
    return {};
  }
  const auto c = r.peek_ws();
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    v.type = Type::String;
    v.text = std::move(*s);
    return {};
  }
  // When c holds nothing, neither this test nor the one for a quote matches, and the general
  // read_value below deals with it.
  if (c == '-' || (c && *c >= '0' && *c <= '9')) {
    auto n = r.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    // Other remains in place for a fraction or for an integer that does not fit.
    // 9223372036854775807 still becomes Int, while 9223372036854775808 stays Other, so the cast
    // below cannot overflow.
    v.type = Type::Other;
    if (n->kind == support::JsonNumber::Kind::Signed) {
      v.type = Type::Int;
      v.integer = n->i;
    } else if (n->kind == support::JsonNumber::Kind::Unsigned &&
               n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v.type = Type::Int;
      v.integer = static_cast<std::int64_t>(n->u);
    }
    return {};
  }
  auto any = r.read_value<nlohmann::json>();
  if (!any) return std::unexpected(std::move(any.error()));
  // Of these values just the boolean is kept. For null, arrays and objects the type is all that
  // the shape tests look at.
  v.type = any->is_null() ? Type::Null : any->is_boolean() ? Type::Bool : Type::Other;
  if (any->is_boolean()) v.boolean = any->get<bool>();
  return {};
}

// The usual event read in one pass: an object whose keys of the three shapes appear at most
// once. Anything else (other texts, repeated keys, errors) gives none.
std::optional<RunProcessEvent> read_event_once(std::string_view data) {
  using Type = EventValue::Type;
  // Repeated keys are let through by the reader so that the loop can notice them itself and leave
  // the event to the slower path. The depth limit equals the one used there, so both apply the
  // same bound to nesting.
  support::JsonReader r(data, {.max_depth = 128, .allow_duplicate_keys = true});
  if (r.peek_ws() != '{') return std::nullopt;
  if (!r.enter()) return std::nullopt;
  // One slot for each EventKey, all starting as Absent.
  EventValue v[8];
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto key = r.read_string();
    if (!key || !r.colon()) return std::nullopt;
    const auto which = event_key(*key);
    // The value of an unknown key must still be consumed, or the next key would be looked for in
    // the wrong place. Since this comes before the check for repeats, unknown keys may occur more
    // than once.
    if (!which) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    // A second "pid" ends the quick pass instead of overwriting the first. Whether it matters
    // depends on the shape: the output record does not know that key and would skip it.
    if (v[*which].type != Type::Absent) return std::nullopt;
    if (!read_event_value(r, *which, v[*which])) return std::nullopt;
  }
  r.leave();
  // Text after the closing brace also gives none, so a valid event followed by something else is
  // not accepted here.
  if (!r.end_map() || !r.end()) return std::nullopt;

  const auto optional_int = [](const EventValue& e) {
    return e.type == Type::Absent || e.type == Type::Null || e.type == Type::Int;
  };
  // {"pid":7,"started_at":null} becomes Started with pid 7 and a null time. If the exit test came
  // first it would claim this object, because exit_code, signal and oom_killed are all missing and
  // that satisfies it.
  if (v[kPid].type == Type::Int && v[kStartedAt].type != Type::Absent) {
    return RunProcessEvent{
        RunProcessEvent::Started{v[kPid].integer, std::move(v[kStartedAt].value)}};
  }
  const auto& stream = v[kStream];
  if (v[kLine].type == Type::String && v[kTimestamp].type != Type::Absent &&
      (stream.type == Type::Absent || stream.type == Type::Null || stream.type == Type::String)) {
    OutputEvent out{std::move(v[kLine].text), std::move(v[kTimestamp].value), std::nullopt};
    // The text is moved through v because `stream` is a const reference, from which std::move
    // would make a copy.
    if (stream.type == Type::String) out.stream = std::move(v[kStream].text);
    return RunProcessEvent{std::move(out)};
  }
  // A null is accepted for exit_code and signal but not for oom_killed, in line with the
  // defaulted() member of the Exited record. {"exit_code":0,"signal":null} gives code 0, no signal
  // and oom_killed false, the initial value of its slot.
  if (optional_int(v[kExitCode]) && optional_int(v[kSignal]) &&
      (v[kOomKilled].type == Type::Absent || v[kOomKilled].type == Type::Bool)) {
    RunProcessEvent::Exited exited;
    if (v[kExitCode].type == Type::Int) exited.exit_code = v[kExitCode].integer;
    if (v[kSignal].type == Type::Int) exited.signal = v[kSignal].integer;
    exited.oom_killed = v[kOomKilled].boolean;
    return RunProcessEvent{exited};
  }
  return std::nullopt;
}

}  // namespace

// Works in two stages, and the first is purely a shortcut: it yields an event or nothing. The
// second reads the text again from its start, so a failed shortcut costs time but loses no data.
std::expected<RunProcessEvent, support::JsonError> decode_run_process_event(std::string_view data) {
  // Why the quick pass gave none is not passed on; errors reported to the caller come from the
  // code below.
  if (auto once = read_event_once(data)) return std::move(*once);
  // Syntax and depth first, as one buffered value; keys repeated there are judged by each
  // shape below, which skips keys it does not know.
  if (auto v = support::parse_json(data, {.max_depth = 128, .allow_duplicate_keys = true}); !v)
    return std::unexpected(std::move(v.error()));
  // The order decides when an object fits several shapes. One with pid, started_at, line and
  // timestamp is taken as Started, as in the quick pass.
  if (auto s = support::decode_json<RunProcessEvent::Started>(data))
    return RunProcessEvent{std::move(*s)};
  if (auto o = support::decode_json<OutputEvent>(data)) return RunProcessEvent{std::move(*o)};
  if (auto e = support::decode_json<RunProcessEvent::Exited>(data))
    return RunProcessEvent{std::move(*e)};
  // The errors of the three attempts are dropped, since nothing in the data tells which shape was
  // meant.
  return std::unexpected(
      support::JsonError{"data did not match any variant of untagged enum RunProcessEvent"});
}

std::expected<SandboxProcessLogFilter, support::JsonError> decode_process_log_filter(
    std::string_view text) {
  return support::decode_json<SandboxProcessLogFilter>(text);
}

std::expected<std::vector<SandboxProcessLogFilter>, support::JsonError> decode_process_log_filters(
    std::string_view array_text) {
  return support::decode_json<std::vector<SandboxProcessLogFilter>>(array_text);
}

// Reads a number in place from a document that is already being read, whereas the overload below
// takes a text of its own. The limit is the largest uint64 value, so the full range of the type is
// accepted.
support::JsonResult<std::uint64_t> read_json_u64(support::JsonReader& reader) {
  return support::read_json_unsigned(reader, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::expected<std::uint64_t, support::JsonError> read_json_u64(std::string_view text) {
  return support::decode_json<std::uint64_t>(text);
}

// Unknown keys map to Skip rather than to an error. The names must agree with the members of the
// OutputEvent record above.
OutputEventField match_output_event_key(std::string_view key) {
  if (key == "line") return OutputEventField::Line;
  if (key == "timestamp") return OutputEventField::Timestamp;
  if (key == "stream") return OutputEventField::Stream;
  return OutputEventField::Skip;
}

// Follows the same rule for the three members of the Exited record.
ExitedField match_exited_key(std::string_view key) {
  if (key == "exit_code") return ExitedField::ExitCode;
  if (key == "signal") return ExitedField::Signal;
  if (key == "oom_killed") return ExitedField::OomKilled;
  return ExitedField::Skip;
}

// ordered_json keeps members in the order they were inserted, where plain nlohmann::json would
// sort them by key. This form takes one argument and returns the value, so callers use it by name;
// it is not the two-argument to_json that nlohmann looks up for its own conversions.
nlohmann::ordered_json to_json(const RestartPolicyConfig& value) {
  return support::to_ordered_json(value);
}
nlohmann::ordered_json to_json(const ProcessHealthCheck& value) {
  return support::to_ordered_json(value);
}
nlohmann::ordered_json to_json(const ProcessInfo& value) {
  return support::to_ordered_json(value);
}

}  // namespace qm::sdk
