#pragma once

// Sandbox calls of the cloud client library: creation and deletion on the control plane;
// files, process start, the process-run event stream and blob signing through the sandbox
// proxy. Every successful call hands back the trace id of its request.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "sdk/process_records.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "sdk/sandbox_records.hpp"

namespace qm::sdk {

// Control-plane calls. Paths are "/v1/namespaces/{namespace}/{rest}" when `namespaced`,
// else "/{rest}", after the client's base URL.
struct SandboxesClient {
  CloudClient client;
  std::string namespace_;
  bool namespaced = false;
};

struct CreateSandboxGpu {
  std::uint32_t count = 0;
  std::string model;
};

struct CreateSandboxResources {
  double cpus = 0;
  std::int64_t memory_mb = 0;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::vector<CreateSandboxGpu>> gpus;
};

struct CreateSandboxNetwork {
  bool allow_internet_access = false;
  std::vector<std::string> allow_out;
  std::vector<std::string> deny_out;
};

struct CreateSandboxRequest {
  std::optional<std::string> image;
  CreateSandboxResources resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<CreateSandboxNetwork> network;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> name;
  std::vector<FileSystemMount> file_systems;  // left out when empty
};

// The body as sent: compact, keys in the order above, absent values left out.
std::string create_sandbox_body(const CreateSandboxRequest& request);

struct CreateSandboxResponse {
  std::string sandbox_id;
  std::string status;
  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::optional<std::string> routing_hint;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> termination_reason;
  std::optional<nlohmann::json> error_details;
};
const support::JsonRecord<CreateSandboxResponse>& json_record(
    std::type_identity<CreateSandboxResponse>);

// A 504 reply counts as an answer and is decoded like a 2xx one.
// The control-plane path "/v1/namespaces/{namespace}/{rest}" (the namespace one encoded
// segment; "", "." and ".." refused), or "/{rest}" for a client without a namespace.
[[nodiscard]] std::expected<std::string, SdkError> control_plane_path(const SandboxesClient& client,
                                                                      std::string_view rest);
// The control-plane path of one sandbox, its id one encoded segment.
[[nodiscard]] std::expected<std::string, SdkError> sandbox_path(const SandboxesClient& client,
                                                                std::string_view sandbox_id);

// What a sandbox ID or name leads to, read from the control plane's record of the sandbox:
// its own ID ("sandbox_id" when present, else "id"; `typed_id` unless that member is a
// non-empty string), its route hint, and its ingress endpoint, which is then its proxy
// address; without one, `proxy_base` is. A record that is no object leaves all as typed.
ResolvedSandbox sandbox_from_record(std::string_view proxy_base, std::string_view typed_id,
                                    const nlohmann::json& record);
// Looks a sandbox ID or name up on the control plane (GET "sandboxes/{id}") and reads the
// record with `sandbox_from_record`, the client's base URL as the proxy base. The request goes
// through the middleware and out as the client's HTTP client makes it, with no trace or
// time-out header of the library's own: the command line's client carries its run's trace
// header, which one of ours would replace. Any status outside 2xx is the `ServerError` with the
// body's text as it is (an unreadable body counts as empty); a body that is not JSON is the `Http`
// decoding error.
[[nodiscard]] std::expected<ResolvedSandbox, SdkError> resolve_sandbox(
    const SandboxesClient& client, std::string_view sandbox_id);

[[nodiscard]] std::expected<Decoded<CreateSandboxResponse>, SdkError> create_sandbox(
    const SandboxesClient& client, const CreateSandboxRequest& request);
// Returns the trace id. An empty, "." or ".." id is refused before any request.
[[nodiscard]] std::expected<std::string, SdkError> delete_sandbox(const SandboxesClient& client,
                                                                  std::string_view sandbox_id);

// Replaces the remote file with `content`.
[[nodiscard]] std::expected<std::string, SdkError> write_sandbox_file(
    const SandboxProxyClient& client, std::string_view remote_path, std::string content);
// Called with the count of file bytes read so far, after each piece.
using UploadProgress = std::function<void(std::uint64_t bytes_read)>;
// Streams a local file (Content-Length announced, never held whole) to the remote path.
[[nodiscard]] std::expected<std::string, SdkError> upload_sandbox_file(
    const SandboxProxyClient& client, std::string_view remote_path,
    const std::filesystem::path& local_path, UploadProgress progress = {});
[[nodiscard]] std::expected<std::string, SdkError> delete_sandbox_file(
    const SandboxProxyClient& client, std::string_view remote_path);

// Starts a process from `spec` (sent unchanged). A text `name` in an object spec is checked
// with `validate_managed_process_name` first.
[[nodiscard]] std::expected<Decoded<ProcessInfo>, SdkError> start_process(
    const SandboxProxyClient& client, const nlohmann::json& spec);

// Receives each accepted event of a process run as it arrives; it may move from it.
using RunProcessEventSink = std::function<void(RunProcessEvent& event)>;

// Runs a process and hands each accepted event to `on_event` until the server ends the
// stream; nothing is gathered. Events that are not JSON, fit no shape, or are exits with
// neither code nor signal are dropped.
[[nodiscard]] std::expected<void, SdkError> run_process_stream(const SandboxProxyClient& client,
                                                               const nlohmann::json& body,
                                                               const RunProcessEventSink& on_event);

struct BlobTarget {
  struct Blob {
    std::string uri;
  };
  struct Artifact {
    std::string rel_path;
  };
  std::variant<Blob, Artifact> value;
};

struct MultipartHint {
  std::uint32_t max_parts = 0;
  std::uint64_t part_size_bytes = 0;
};

struct BlobOperation {
  struct GetBlob {};
  struct PutArtifact {
    std::optional<MultipartHint> multipart_hint;
  };
  std::variant<GetBlob, PutArtifact> value;
};

struct BlobSignRequest {
  BlobTarget target;
  BlobOperation op;
};
using BlobSignResponse = nlohmann::json;

// {"target":{"kind":...},"op":{"kind":...}} compact, `kind` first in each.
std::string blob_sign_body(const BlobSignRequest& request);
// The reply is handed back as any JSON value; the caller judges its shape.
[[nodiscard]] std::expected<Decoded<BlobSignResponse>, SdkError> sign_blob(
    const SandboxProxyClient& client, const BlobSignRequest& request);

}  // namespace qm::sdk
