#pragma once

// The envelopes around record lists that the sandbox control plane sends back: a page of
// log records, the list of log streams and the reply of a live copy.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/process_records.hpp"
#include "sdk/sandbox_records.hpp"
#include "support/json/json_decode.hpp"

namespace qm::sdk {

struct SandboxLogsResponse {
  std::vector<SandboxLogSignal> logs;
  std::optional<std::string> nextToken;
};

struct SandboxProcessLogFiltersResponse {
  std::vector<SandboxProcessLogFilter> processes;
};

struct CopySandboxResponse {
  std::string source_sandbox_id;
  std::vector<CopiedSandbox> sandboxes;
};

// Whole reply bodies; only white space may surround the object. Errors carry line and column.
[[nodiscard]] std::expected<SandboxLogsResponse, support::JsonError> decode_sandbox_logs_response(
    std::string_view body);
[[nodiscard]] std::expected<SandboxProcessLogFiltersResponse, support::JsonError>
decode_process_log_filters_response(std::string_view body);
[[nodiscard]] std::expected<CopySandboxResponse, support::JsonError> decode_copy_sandbox_response(
    std::string_view body);

// Writers with every member in declaration order: a log record carries all twelve members,
// null where it has no sandbox, level or retention; the page's "nextToken" only when set.
nlohmann::ordered_json to_json(const SandboxLogsResponse& value);
nlohmann::ordered_json to_json(const SandboxProcessLogFiltersResponse& value);

const support::JsonRecord<SandboxLogsResponse>& json_record(
    std::type_identity<SandboxLogsResponse>);
const support::JsonRecord<SandboxProcessLogFiltersResponse>& json_record(
    std::type_identity<SandboxProcessLogFiltersResponse>);
const support::JsonRecord<CopySandboxResponse>& json_record(
    std::type_identity<CopySandboxResponse>);

}  // namespace qm::sdk
