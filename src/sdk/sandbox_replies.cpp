/*
 * Reads and writes the objects that wrap lists of sandbox records. Decoding is driven by the
 * record tables, with the elements described by their own records. Writing is done by hand
 * instead, because a log page has to show absent members of a log record as null, while its own
 * continuation token is simply left out.
 */
#include "sdk/sandbox_replies.hpp"

namespace qm::sdk {

using support::json_field;
using support::JsonRecord;

// nextToken is an optional string in the struct, so a page without one is told apart from a page
// with an empty one.
const JsonRecord<SandboxLogsResponse>& json_record(std::type_identity<SandboxLogsResponse>) {
  using R = SandboxLogsResponse;
  static const JsonRecord<R> r{
      "SandboxLogsResponse",
      {json_field("logs", &R::logs), json_field("nextToken", &R::nextToken)},
      false,
      false};
  return r;
}

const JsonRecord<SandboxProcessLogFiltersResponse>& json_record(
    std::type_identity<SandboxProcessLogFiltersResponse>) {
  using R = SandboxProcessLogFiltersResponse;
  static const JsonRecord<R> r{
      "SandboxProcessLogFiltersResponse", {json_field("processes", &R::processes)}, false, false};
  return r;
}

// The elements of "sandboxes" are CopiedSandbox values, whose own record brings the "id" alias
// with it.
const JsonRecord<CopySandboxResponse>& json_record(std::type_identity<CopySandboxResponse>) {
  using R = CopySandboxResponse;
  static const JsonRecord<R> r{"CopySandboxResponse",
                               {json_field("source_sandbox_id", &R::source_sandbox_id),
                                json_field("sandboxes", &R::sandboxes)},
                               false,
                               false};
  return r;
}

// Takes the whole reply object, where decode_sandbox_log_signal takes just the array found under
// "logs".
std::expected<SandboxLogsResponse, support::JsonError> decode_sandbox_logs_response(
    std::string_view body) {
  return support::decode_json<SandboxLogsResponse>(body);
}

std::expected<SandboxProcessLogFiltersResponse, support::JsonError>
decode_process_log_filters_response(std::string_view body) {
  return support::decode_json<SandboxProcessLogFiltersResponse>(body);
}

std::expected<CopySandboxResponse, support::JsonError> decode_copy_sandbox_response(
    std::string_view body) {
  return support::decode_json<CopySandboxResponse>(body);
}

namespace {

// Keeps the member visible as null. Both branches name ordered_json because the conditional needs
// one common type.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json log_record_json(const SandboxLogSignal& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["timestamp"] = s.timestamp;
  o["uuid"] = s.uuid.to_string();
  o["namespace"] = s.namespace_;
  o["application"] = s.application;
  o["sandboxId"] = or_null(s.sandboxId);
  // Starting from array() makes an empty attribute list come out as [] and not null.
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  // Each pair becomes a two-element array, so {"a", "1"} is written as ["a","1"]. Unlike an
  // object, this keeps repeated names and their order.
  for (const auto& [name, value] : s.resourceAttributes) pairs.push_back({name, value});
  o["resourceAttributes"] = std::move(pairs);
  o["body"] = s.body;
  o["logAttributes"] = s.logAttributes;
  o["allocations"] = s.allocations;
  o["functionRuns"] = s.functionRuns;
  // Presence is tested, not the value: a level of 0 is written as 0, and only a missing one as
  // null. The int8_t is widened to int first.
  o["level"] = s.level ? nlohmann::ordered_json(int(*s.level)) : nlohmann::ordered_json(nullptr);
  o["retention"] =
      s.retention ? nlohmann::ordered_json(int(*s.retention)) : nlohmann::ordered_json(nullptr);
  return o;
}

}  // namespace

nlohmann::ordered_json to_json(const SandboxLogsResponse& value) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  nlohmann::ordered_json logs = nlohmann::ordered_json::array();
  for (const auto& s : value.logs) logs.push_back(log_record_json(s));
  o["logs"] = std::move(logs);
  // A token that is set but empty is still written, as "".
  if (value.nextToken) o["nextToken"] = *value.nextToken;
  return o;
}

// The stream entries are written through their own record table, unlike log records; with no
// processes the member is [].
nlohmann::ordered_json to_json(const SandboxProcessLogFiltersResponse& value) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : value.processes) list.push_back(support::to_ordered_json(p));
  o["processes"] = std::move(list);
  return o;
}

}  // namespace qm::sdk
