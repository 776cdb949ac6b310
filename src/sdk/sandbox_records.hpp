#pragma once

// Wire records of sandboxes as the control plane sends them: the sandbox description, the
// copies made by a sandbox copy, the generic list reply and the sandbox log records.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json/json_decode.hpp"
#include "support/json/json_error.hpp"
#include "support/json/json_uuid.hpp"

namespace qm::sdk {

struct ContainerResourcesInfo {
  double cpus = 0;
  std::int64_t memory_mb = 0;
  std::int64_t ephemeral_disk_mb = 0;
};

struct NetworkConfig {
  bool allow_internet_access = true;
  std::vector<std::string> allow_out;
  std::vector<std::string> deny_out;
};

struct FileSystemMount {
  std::string file_system_id;
  std::string mount_path;
};

struct SandboxInfo {
  std::string sandbox_id;  // also read from "id"
  std::string namespace_;  // "namespace"
  std::string status;
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network;
  std::optional<std::string> pool_id;
  std::optional<std::string> outcome;
  std::optional<std::string> termination_reason;
  std::optional<nlohmann::json> error_details;
  std::optional<nlohmann::json> created_at;
  std::optional<nlohmann::json> terminated_at;
  std::optional<std::string> name;
  bool allow_unauthenticated_access = false;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::vector<FileSystemMount> file_systems;
};

// The field a member key of a sandbox object names; keys are compared byte for byte.
enum class SandboxInfoField {
  SandboxId,
  Namespace,
  Status,
  Image,
  Resources,
  TimeoutSecs,
  Entrypoint,
  Network,
  PoolId,
  Outcome,
  TerminationReason,
  ErrorDetails,
  CreatedAt,
  TerminatedAt,
  Name,
  AllowUnauthenticatedAccess,
  ExposedPorts,
  IngressEndpoint,
  SandboxUrl,
  FileSystems,
  Ignore,
};
SandboxInfoField match_sandbox_info_key(std::string_view key);

// Reads a whole reply body (only whitespace may follow the record); errors carry line and
// column.
[[nodiscard]] std::expected<SandboxInfo, support::JsonError> decode_sandbox_info_value(
    std::string_view body);
// The same from an already parsed value; errors then carry no position.
template <std::same_as<nlohmann::json> J>
[[nodiscard]] std::expected<SandboxInfo, support::JsonError> decode_sandbox_info_value(
    const J& value) {
  auto r = support::decode_json_value<SandboxInfo>(value);
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}
// Reads the record at the start of a body and stops after it; errors carry the JSON path.
[[nodiscard]] std::expected<SandboxInfo, support::JsonPathError> decode_sandbox_info(
    std::string_view body);

// One sandbox made by a sandbox copy.
struct CopiedSandbox {
  std::string sandbox_id;  // also read from "id"
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> termination_reason;
};

// Reads the array under "sandboxes" of a copy reply.
[[nodiscard]] std::expected<std::vector<CopiedSandbox>, support::JsonError> decode_copied_sandbox(
    std::string_view array_text);
template <std::same_as<nlohmann::json> J>
[[nodiscard]] std::expected<std::vector<CopiedSandbox>, support::JsonError> decode_copied_sandbox(
    const J& value) {
  auto r = support::decode_json_value<std::vector<CopiedSandbox>>(value);
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

// The generic list reply of the platform API: {"items": [...]}, other members skipped.
template <typename T>
struct ListResponse {
  std::vector<T> items;
};

template <typename T>
const support::JsonRecord<ListResponse<T>>& json_record(std::type_identity<ListResponse<T>>) {
  static const support::JsonRecord<ListResponse<T>> r{
      "ListResponse", {support::json_field("items", &ListResponse<T>::items)}};
  return r;
}

// Reads a whole list reply with JSON-path tracking ("items[0].name: ...").
template <typename T>
[[nodiscard]] std::expected<ListResponse<T>, support::JsonPathError> decode_list_response(
    std::string_view body) {
  return support::decode_json_path<ListResponse<T>>(body);
}

// Reads the array under "items" with a reader per element; errors name the path from
// "items", e.g. "items[2].id".
template <typename T, typename ElementReader>
[[nodiscard]] std::expected<std::vector<T>, support::JsonPathError> decode_list_response_items(
    std::string_view array_text, ElementReader&& read_element) {
  support::JsonReader r(array_text);
  r.push_key("items");
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (*c != '[') return std::unexpected(r.invalid_type_here("a sequence"));
  if (auto k = r.enter(); !k) return std::unexpected(std::move(k.error()));
  std::vector<T> out;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    r.push_index(i);
    support::JsonResult<T> element = read_element(r);
    if (!element) return std::unexpected(std::move(element.error()));
    r.pop_path();
    out.push_back(std::move(*element));
  }
  r.leave();
  if (auto k = r.end_seq(); !k) return std::unexpected(std::move(k.error()));
  r.pop_path();
  if (auto k = r.end(); !k) return std::unexpected(std::move(k.error()));
  return out;
}

// The same with the element's declared reader.
template <typename T>
[[nodiscard]] std::expected<std::vector<T>, support::JsonPathError> decode_list_response_items(
    std::string_view array_text) {
  return decode_list_response_items<T>(array_text,
                                       [](support::JsonReader& r) -> support::JsonResult<T> {
                                         T value{};
                                         if (auto k = support::JsonDecode<T>::read(r, value); !k)
                                           return std::unexpected(std::move(k.error()));
                                         return value;
                                       });
}

// One log record of a sandbox; keys are camelCase on the wire.
struct SandboxLogSignal {
  std::uint64_t timestamp = 0;
  support::Uuid uuid;
  std::string namespace_;  // "namespace"
  std::string application;
  std::optional<std::string> sandboxId;
  std::vector<std::pair<std::string, std::string>> resourceAttributes;
  std::string body;
  std::string logAttributes;  // kept as the text it is, not parsed
  std::vector<std::string> allocations;
  std::vector<std::string> functionRuns;
  std::optional<std::int8_t> level;
  std::optional<std::int8_t> retention;
};

// Reads the array under "logs" of a log page; errors carry line and column, no path.
[[nodiscard]] std::expected<std::vector<SandboxLogSignal>, support::JsonError>
decode_sandbox_log_signal(std::string_view array_text);
template <std::same_as<nlohmann::json> J>
[[nodiscard]] std::expected<std::vector<SandboxLogSignal>, support::JsonError>
decode_sandbox_log_signal(const J& value) {
  auto r = support::decode_json_value<std::vector<SandboxLogSignal>>(value);
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

const support::JsonRecord<ContainerResourcesInfo>& json_record(
    std::type_identity<ContainerResourcesInfo>);
const support::JsonRecord<NetworkConfig>& json_record(std::type_identity<NetworkConfig>);
const support::JsonRecord<FileSystemMount>& json_record(std::type_identity<FileSystemMount>);
const support::JsonRecord<SandboxInfo>& json_record(std::type_identity<SandboxInfo>);
const support::JsonRecord<CopiedSandbox>& json_record(std::type_identity<CopiedSandbox>);
const support::JsonRecord<SandboxLogSignal>& json_record(std::type_identity<SandboxLogSignal>);

// Writers, fields in declaration order; an absent optional field is left out.
nlohmann::ordered_json to_json(const SandboxInfo& value);
nlohmann::ordered_json to_json(const CopiedSandbox& value);
nlohmann::ordered_json to_json(const SandboxLogSignal& value);

}  // namespace qm::sdk
