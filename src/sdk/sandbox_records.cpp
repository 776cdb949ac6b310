/*
 * Describes the sandbox wire records as tables of JSON key and struct member, and builds the
 * decoders and writers on those tables. Each json_record overload is picked by a
 * std::type_identity tag, so no object of the type is needed to ask for its table. SandboxInfo
 * alone also gets its own key matcher, which ties its table to the SandboxInfoField enum by
 * position. The decode functions differ in how errors are reported and in what may follow the
 * value; the writers go through the same tables.
 */
#include "sdk/sandbox_records.hpp"

namespace qm::sdk {

using support::json_field;
using support::JsonRecord;

// Scans the table from the top and falls back to Ignore, so an unknown key is an ordinary result
// and not an error. "id" and "sandbox_id" both give SandboxId, while "Status" gives Ignore because
// case counts.
SandboxInfoField match_sandbox_info_key(std::string_view key) {
  using F = SandboxInfoField;
  // A new member needs an entry here, an enumerator, and a json_field at the same position in the
  // SandboxInfo record; with the entry missing, its key would be ignored.
  static constexpr std::pair<std::string_view, F> kKeys[] = {
      {"sandbox_id", F::SandboxId},
      {"id", F::SandboxId},
      {"namespace", F::Namespace},
      {"status", F::Status},
      {"image", F::Image},
      {"resources", F::Resources},
      {"timeout_secs", F::TimeoutSecs},
      {"entrypoint", F::Entrypoint},
      {"network", F::Network},
      {"pool_id", F::PoolId},
      {"outcome", F::Outcome},
      {"termination_reason", F::TerminationReason},
      {"error_details", F::ErrorDetails},
      {"created_at", F::CreatedAt},
      {"terminated_at", F::TerminatedAt},
      {"name", F::Name},
      {"allow_unauthenticated_access", F::AllowUnauthenticatedAccess},
      {"exposed_ports", F::ExposedPorts},
      {"ingress_endpoint", F::IngressEndpoint},
      {"sandbox_url", F::SandboxUrl},
      {"file_systems", F::FileSystems},
  };
  for (const auto& [k, f] : kKeys)
    if (k == key) return f;
  return F::Ignore;
}

// ephemeral_disk_mb is the one field here marked defaulted(); its initialiser in the struct is 0.
const JsonRecord<ContainerResourcesInfo>& json_record(std::type_identity<ContainerResourcesInfo>) {
  using R = ContainerResourcesInfo;
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and concurrent first calls are synchronised by the language. The other records here use the
  // same pattern.
  static const JsonRecord<R> r{
      "ContainerResourcesInfo",
      {
          json_field("cpus", &R::cpus),
          json_field("memory_mb", &R::memory_mb),
          json_field("ephemeral_disk_mb", &R::ephemeral_disk_mb).defaulted(),
      }};
  return r;
}

// All three fields are marked defaulted(). The struct starts with internet access on and both
// lists empty, so a fresh NetworkConfig is not the same as one with every member zeroed.
const JsonRecord<NetworkConfig>& json_record(std::type_identity<NetworkConfig>) {
  using R = NetworkConfig;
  static const JsonRecord<R> r{
      "NetworkConfig",
      {
          json_field("allow_internet_access", &R::allow_internet_access).defaulted(),
          json_field("allow_out", &R::allow_out).defaulted(),
          json_field("deny_out", &R::deny_out).defaulted(),
      }};
  return r;
}

const JsonRecord<FileSystemMount>& json_record(std::type_identity<FileSystemMount>) {
  using R = FileSystemMount;
  static const JsonRecord<R> r{"FileSystemMount",
                               {
                                   json_field("file_system_id", &R::file_system_id),
                                   json_field("mount_path", &R::mount_path),
                               }};
  return r;
}

const JsonRecord<SandboxInfo>& json_record(std::type_identity<SandboxInfo>) {
  using R = SandboxInfo;
  // The lambda lets key_matcher be assigned while the record is still mutable; afterwards the
  // static is const.
  static const JsonRecord<R> r = [] {
    // Position matters in this list: sandbox_id is index 0 and file_systems index 19, and the
    // matcher below returns these indexes.
    JsonRecord<R> rec{
        "SandboxInfo",
        {
            json_field("sandbox_id", &R::sandbox_id).alias("id"),
            json_field("namespace", &R::namespace_),
            json_field("status", &R::status),
            json_field("image", &R::image),
            json_field("resources", &R::resources),
            json_field("timeout_secs", &R::timeout_secs),
            json_field("entrypoint", &R::entrypoint),
            json_field("network", &R::network),
            json_field("pool_id", &R::pool_id),
            json_field("outcome", &R::outcome),
            json_field("termination_reason", &R::termination_reason),
            json_field("error_details", &R::error_details),
            json_field("created_at", &R::created_at),
            json_field("terminated_at", &R::terminated_at),
            json_field("name", &R::name),
            json_field("allow_unauthenticated_access", &R::allow_unauthenticated_access)
                .defaulted(),
            json_field("exposed_ports", &R::exposed_ports),
            json_field("ingress_endpoint", &R::ingress_endpoint),
            json_field("sandbox_url", &R::sandbox_url),
            json_field("file_systems", &R::file_systems).defaulted(),
        }};
    // The enumerators of SandboxInfoField follow the field order above.
    rec.info.key_matcher = [](std::string_view key) -> std::optional<std::size_t> {
      auto f = match_sandbox_info_key(key);
      // Ignore must be caught before the cast: it would become 20, one past the last field index.
      if (f == SandboxInfoField::Ignore) return std::nullopt;
      // For example, "pool_id" gives PoolId, which is index 8, the ninth field of the list.
      return static_cast<std::size_t>(f);
    };
    return rec;
  }();
  return r;
}

// The sandbox id has the same "id" alias as in SandboxInfo, but no separate key matcher is
// installed here.
const JsonRecord<CopiedSandbox>& json_record(std::type_identity<CopiedSandbox>) {
  using R = CopiedSandbox;
  static const JsonRecord<R> r{"CopiedSandbox",
                               {
                                   json_field("sandbox_id", &R::sandbox_id).alias("id"),
                                   json_field("status", &R::status),
                                   json_field("reason", &R::reason),
                                   json_field("termination_reason", &R::termination_reason),
                               }};
  return r;
}

// Keys are spelled as on the wire, in camelCase, unlike the snake_case of the other records here.
// The two attribute members differ in kind: resourceAttributes is a list of pairs, logAttributes
// one string.
const JsonRecord<SandboxLogSignal>& json_record(std::type_identity<SandboxLogSignal>) {
  using R = SandboxLogSignal;
  static const JsonRecord<R> r{
      "SandboxLogSignal",
      {
          json_field("timestamp", &R::timestamp),
          json_field("uuid", &R::uuid),
          json_field("namespace", &R::namespace_),
          json_field("application", &R::application),
          json_field("sandboxId", &R::sandboxId),
          json_field("resourceAttributes", &R::resourceAttributes).defaulted(),
          json_field("body", &R::body),
          json_field("logAttributes", &R::logAttributes),
          json_field("allocations", &R::allocations).defaulted(),
          json_field("functionRuns", &R::functionRuns).defaulted(),
          json_field("level", &R::level),
          json_field("retention", &R::retention),
      }};
  return r;
}

std::expected<SandboxInfo, support::JsonError> decode_sandbox_info_value(std::string_view body) {
  return support::decode_json<SandboxInfo>(body);
}

// Unlike decode_sandbox_info_value, this accepts text after the record, so a complete object
// followed by other characters still decodes.
std::expected<SandboxInfo, support::JsonPathError> decode_sandbox_info(std::string_view body) {
  return support::decode_json_path<SandboxInfo>(body, {.allow_trailing = true});
}

// Expects the bare array; a whole copy reply with its surrounding object goes to
// decode_copy_sandbox_response instead.
std::expected<std::vector<CopiedSandbox>, support::JsonError> decode_copied_sandbox(
    std::string_view array_text) {
  return support::decode_json<std::vector<CopiedSandbox>>(array_text);
}

std::expected<std::vector<SandboxLogSignal>, support::JsonError> decode_sandbox_log_signal(
    std::string_view array_text) {
  return support::decode_json<std::vector<SandboxLogSignal>>(array_text);
}

// Returns ordered_json because plain nlohmann::json sorts object keys, which would lose the field
// order of the record.
nlohmann::ordered_json to_json(const SandboxInfo& value) {
  return support::to_ordered_json(value);
}
nlohmann::ordered_json to_json(const CopiedSandbox& value) {
  return support::to_ordered_json(value);
}
// Writes a single record and drops absent optionals. A log page does not come through here: its
// writer puts null in their place.
nlohmann::ordered_json to_json(const SandboxLogSignal& value) {
  return support::to_ordered_json(value);
}

}  // namespace qm::sdk
