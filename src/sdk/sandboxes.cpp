/*
 * Talks to two services: the control plane, which creates, looks up and deletes sandboxes, and the
 * proxy in front of one sandbox, which serves its files, processes and blob signing. Calls build a
 * path or body, turn it into a request and hand it to a shared send helper, with failures returned
 * as SdkError. Looking up a sandbox yields the address and routing data for reaching it. Running a
 * process is the streaming case, where events reach the caller's sink while the reply is still
 * being read.
 */
#include "sdk/sandboxes.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <memory>

#include "support/fs/file_body.hpp"
#include "support/json/json_reply.hpp"
#include "support/json/json_write.hpp"
#include "support/net/sse.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk {

using nlohmann::ordered_json;

namespace {

// Treats a missing member, one of another type such as null, and an empty string alike, so callers
// have one fallback case. The result is a copy and does not depend on the JSON object.
std::optional<std::string> non_empty_string(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // get_ref throws on a type mismatch, so the is_string test above must stay ahead of it.
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Starts from array() so that an empty vector gives [] and not null.
ordered_json strings(const std::vector<std::string>& items) {
  auto out = ordered_json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

// Writes members in a fixed order and leaves out what is unset. "resources" is always there: with
// no optional set and no mounts, the body holds just that object with "cpus" and "memory_mb".
std::string create_sandbox_body(const CreateSandboxRequest& request) {
  ordered_json body = ordered_json::object();
  if (request.image) body["image"] = *request.image;
  ordered_json resources = ordered_json::object();
  resources["cpus"] = request.resources.cpus;
  resources["memory_mb"] = request.resources.memory_mb;
  if (request.resources.disk_mb) resources["disk_mb"] = *request.resources.disk_mb;
  // A list that is set but empty is still sent, as [].
  if (request.resources.gpus) {
    auto gpus = ordered_json::array();
    for (const auto& g : *request.resources.gpus) {
      ordered_json gpu = ordered_json::object();
      gpu["count"] = g.count;
      gpu["model"] = g.model;
      gpus.push_back(std::move(gpu));
    }
    resources["gpus"] = std::move(gpus);
  }
  body["resources"] = std::move(resources);
  if (request.timeout_secs) body["timeout_secs"] = *request.timeout_secs;
  if (request.entrypoint) body["entrypoint"] = strings(*request.entrypoint);
  // Once a network is given, all three members are sent, with empty lists as []. Without one the
  // member is missing altogether.
  if (request.network) {
    ordered_json network = ordered_json::object();
    network["allow_internet_access"] = request.network->allow_internet_access;
    network["allow_out"] = strings(request.network->allow_out);
    network["deny_out"] = strings(request.network->deny_out);
    body["network"] = std::move(network);
  }
  if (request.snapshot_id) body["snapshot_id"] = *request.snapshot_id;
  if (request.name) body["name"] = *request.name;
  // file_systems is a plain vector, so emptiness stands for "not given". This differs from
  // entrypoint, which is optional and is sent as [] when set and empty.
  if (!request.file_systems.empty()) {
    auto mounts = ordered_json::array();
    for (const auto& m : request.file_systems) {
      ordered_json mount = ordered_json::object();
      mount["file_system_id"] = m.file_system_id;
      mount["mount_path"] = m.mount_path;
      mounts.push_back(std::move(mount));
    }
    body["file_systems"] = std::move(mounts);
  }
  return support::compact_json(body);
}

// Here the id is read from "sandbox_id" with no "id" alias, unlike in SandboxInfo.
const support::JsonRecord<CreateSandboxResponse>& json_record(
    std::type_identity<CreateSandboxResponse>) {
  using R = CreateSandboxResponse;
  using support::json_field;
  static const support::JsonRecord<R> r{
      "CreateSandboxResponse",
      {
          json_field("sandbox_id", &R::sandbox_id),
          json_field("status", &R::status),
          json_field("name", &R::name),
          json_field("reason", &R::reason),
          json_field("routing_hint", &R::routing_hint),
          json_field("ingress_endpoint", &R::ingress_endpoint),
          json_field("termination_reason", &R::termination_reason),
          json_field("error_details", &R::error_details),
      }};
  return r;
}

// rest comes without a leading slash and with its segments already encoded: for a client that is
// not namespaced, "sandboxes" simply becomes "/sandboxes".
std::expected<std::string, SdkError> control_plane_path(const SandboxesClient& client,
                                                        std::string_view rest) {
  if (!client.namespaced) return fmt::format("/{}", rest);
  return namespace_path(client.namespace_, rest);
}

// Checks the raw id, then encodes it as one segment. Without a namespace, the id "a b" gives
// "/sandboxes/a%20b".
std::expected<std::string, SdkError> sandbox_path(const SandboxesClient& client,
                                                  std::string_view sandbox_id) {
  if (auto ok = check_path_id("sandbox id", sandbox_id); !ok) return std::unexpected(ok.error());
  return control_plane_path(client, "sandboxes/" + support::encode_path_segment(sandbox_id));
}

// Starts from the id the caller typed and replaces it only with a usable one from the record.
// Typed "web" with {"id":"sb1"} gives "sb1"; with {"sandbox_id":"","id":"sb1"} it stays "web". A
// record that is not an object leaves the typed id and proxy_base in force.
ResolvedSandbox sandbox_from_record(std::string_view proxy_base, std::string_view typed_id,
                                    const nlohmann::json& record) {
  std::string sandbox_id(typed_id);
  std::optional<std::string> route_hint;
  std::optional<std::string> ingress_endpoint;
  if (record.is_object()) {
    // A "sandbox_id" member that is not a usable string does not lead on to "id".
    const char* key = record.contains("sandbox_id") ? "sandbox_id" : "id";
    if (auto id = non_empty_string(record, key)) sandbox_id = std::move(*id);
    route_hint = non_empty_string(record, "routing_hint");
    ingress_endpoint = non_empty_string(record, "ingress_endpoint");
  }
  // The endpoint from the record takes precedence over proxy_base. This call must come before
  // ingress_endpoint is moved from below, since it reads that string through a view.
  auto sandbox = sandbox_target(ingress_endpoint ? *ingress_endpoint : proxy_base, sandbox_id);
  sandbox.route_hint = std::move(route_hint);
  sandbox.ingress_endpoint = std::move(ingress_endpoint);
  return sandbox;
}

// Sends the GET and checks the status itself, then leaves the reading of the record to
// sandbox_from_record. The control client's base_url serves as the proxy address when the record
// names no endpoint.
std::expected<ResolvedSandbox, SdkError> resolve_sandbox(const SandboxesClient& client,
                                                         std::string_view sandbox_id) {
  auto path = sandbox_path(client, sandbox_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto request = new_request(client.client, "GET", *path).build();
  if (!request) return std::unexpected(SdkError(std::move(request.error())));
  auto response = send_as_built(client.client, std::move(*request));
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    // If the error body cannot be read, the status is still reported, with an empty text.
    auto text = response->error_text();
    return std::unexpected(
        SdkError::server_error(response->status(), text ? std::move(*text) : std::string()));
  }
  auto record = support::parse_json_reply(*response);
  if (!record) return std::unexpected(SdkError(std::move(record.error())));
  return sandbox_from_record(client.client.base_url, sandbox_id, *record);
}

// Goes to the collection path, so there is no id to check.
std::expected<Decoded<CreateSandboxResponse>, SdkError> create_sandbox(
    const SandboxesClient& client, const CreateSandboxRequest& request) {
  auto path = control_plane_path(client, "sandboxes");
  if (!path) return std::unexpected(std::move(path.error()));
  auto builder = new_request(client.client, "POST", *path);
  // The body is ready-made text, so its type has to be stated; header_if_absent leaves a
  // Content-Type already on the request in place.
  builder.body(create_sandbox_body(request)).header_if_absent("Content-Type", "application/json");
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(SdkError(std::move(built.error())));
  // 504 Gateway Timeout is passed as an accepted status, so its reply can be decoded like a
  // success. Callers should therefore look at the status and reason in the result before relying
  // on the sandbox.
  static constexpr std::uint16_t kAccepted[] = {504};
  return send_json_accepting<CreateSandboxResponse>(client.client, std::move(*built), kAccepted);
}

// The path is checked and built first, so a refused id ends the call before a request exists.
std::expected<std::string, SdkError> delete_sandbox(const SandboxesClient& client,
                                                    std::string_view sandbox_id) {
  auto path = sandbox_path(client, sandbox_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return send_dropping_body(client.client, new_request(client.client, "DELETE", *path));
}

// The content is held in memory and moved into the request. remote_path travels as the "path"
// query parameter, so its slashes do not become segments of the URL path.
std::expected<std::string, SdkError> write_sandbox_file(const SandboxProxyClient& client,
                                                        std::string_view remote_path,
                                                        std::string content) {
  auto builder = new_sandbox_request(client, "PUT", "/api/v1/files");
  builder.query("path", remote_path).body(std::move(content));
  return send_dropping_body(client.client, std::move(builder));
}

// Same endpoint as write_sandbox_file, but with a body made from a local file.
std::expected<std::string, SdkError> upload_sandbox_file(const SandboxProxyClient& client,
                                                         std::string_view remote_path,
                                                         const std::filesystem::path& local_path,
                                                         UploadProgress progress) {
  // Made before the request, so a failure to prepare the local file is returned without contacting
  // the sandbox.
  auto body = support::file_upload_body(local_path, std::move(progress));
  if (!body) return std::unexpected(SdkError(std::move(body.error())));
  auto builder = new_sandbox_request(client, "PUT", "/api/v1/files");
  builder.query("path", remote_path).body(std::move(*body));
  return send_dropping_body(client.client, std::move(builder));
}

// Shares the URL and "path" parameter with the two writers above; only the method tells deletion
// from writing.
std::expected<std::string, SdkError> delete_sandbox_file(const SandboxProxyClient& client,
                                                         std::string_view remote_path) {
  auto builder = new_sandbox_request(client, "DELETE", "/api/v1/files");
  builder.query("path", remote_path);
  return send_dropping_body(client.client, std::move(builder));
}

std::expected<Decoded<ProcessInfo>, SdkError> start_process(const SandboxProxyClient& client,
                                                            const nlohmann::json& spec) {
  // Only a string "name" in an object is validated here. A spec without a name, or with {"name":
  // 5}, is sent as it is and the server has to judge it.
  if (spec.is_object()) {
    if (auto it = spec.find("name"); it != spec.end() && it->is_string()) {
      if (auto ok = validate_managed_process_name(it->get_ref<const std::string&>()); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  }
  auto builder = new_sandbox_request(client, "POST", "/api/v1/processes");
  builder.json(spec);
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(SdkError(std::move(built.error())));
  return send_json<ProcessInfo>(client.client, std::move(*built));
}

namespace {

// The Content-Type as text for the message: empty when absent or not plain visible ASCII.
std::string content_type_text(const support::Response& response) {
  auto value = response.header("Content-Type");
  if (!value) return {};
  std::string out;
  // unsigned char matters: with a signed char, bytes above 0x7f would be negative. One unfit byte
  // empties the whole text, not just its own place.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    // Lowering the case lets a value such as "Text/Event-Stream" pass the search made by
    // run_process_stream.
    out += support::ascii::lower(static_cast<char>(c));
  }
  return out;
}

// Hands the event on unless it is to be dropped.
void accept_event(std::string_view data, const RunProcessEventSink& on_event) {
  // An event that does not decode is dropped silently, so one odd payload does not end the run.
  auto event = decode_run_process_event(data);
  if (!event) return;
  if (const auto* exited = std::get_if<RunProcessEvent::Exited>(&event->event)) {
    // Keep-alives and payloads of other shapes read as exits without code or signal.
    if (!exited->exit_code && !exited->signal) return;
  }
  on_event(*event);
}

}  // namespace

// Posts the process description and reads the reply as server-sent events, calling on_event from
// inside the read loop. It returns after the stream has ended or failed; an error can thus follow
// events the caller has already received.
std::expected<void, SdkError> run_process_stream(const SandboxProxyClient& client,
                                                 const nlohmann::json& body,
                                                 const RunProcessEventSink& on_event) {
  static constexpr std::string_view kPath = "/api/v1/processes/run";
  auto builder = new_sandbox_request(client, "POST", kPath);
  builder.header("Accept", "text/event-stream").json(body);
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(SdkError(std::move(built.error())));
  auto sent = send_and_check(client.client, std::move(*built));
  if (!sent) return std::unexpected(std::move(sent.error()));
  // A reference into sent, which has to stay alive until the stream is read.
  support::Response& response = sent->response;

  std::string content_type = content_type_text(response);
  // Searched and not compared whole, so that "text/event-stream; charset=utf-8" is accepted. A
  // missing header gives an empty text and ends here, before any of the body is read as events.
  if (content_type.find("text/event-stream") == std::string::npos) {
    return std::unexpected(SdkError::client_error(fmt::format(
        "expected text/event-stream response from {}, got content-type: {}", kPath, content_type)));
  }

  // One reader serves all pieces, because an event may be split between two reads and the first
  // half has to be kept.
  support::SseReader reader;
  const auto sink = [&](const support::SseEventView& ev) { accept_event(ev.data, on_event); };
  std::optional<support::SseError> stream_error;
  auto read = response.read_each([&](std::string_view piece) {
    // The callback returns false once a fault is stored, so no later piece is fed to a reader that
    // has failed.
    if (auto fed = reader.feed_views(piece, sink); !fed) stream_error = std::move(fed.error());
    return !stream_error;
  });
  // Events before a fault in the stream have been handed on; the first fault is reported.
  if (stream_error) return std::unexpected(SdkError::event_source_error(stream_error->text()));
  // Looked at after stream_error, so a parsing fault is not reported as a transport one.
  if (!read) {
    return std::unexpected(
        SdkError::event_source_error(fmt::format("Transport error: {}", read.error().text())));
  }
  // Runs only after a complete read, to catch faults that show at the end of the input. It is
  // given no sink.
  if (auto fed = reader.finish(); !fed) {
    return std::unexpected(SdkError::event_source_error(fed.error().text()));
  }
  return {};
}

// Writes each variant as an object tagged by "kind". Reading a blob gives
// {"target":{"kind":"blob","uri":...},"op":{"kind":"get_blob"}}.
std::string blob_sign_body(const BlobSignRequest& request) {
  ordered_json target = ordered_json::object();
  if (const auto* blob = std::get_if<BlobTarget::Blob>(&request.target.value)) {
    target["kind"] = "blob";
    target["uri"] = blob->uri;
  } else {
    target["kind"] = "artifact";
    // std::get throws if the variant holds something else, so a new kind of target needs its own
    // branch before this one. The same goes for the operation below.
    target["rel_path"] = std::get<BlobTarget::Artifact>(request.target.value).rel_path;
  }
  ordered_json op = ordered_json::object();
  if (std::holds_alternative<BlobOperation::GetBlob>(request.op.value)) {
    op["kind"] = "get_blob";
  } else {
    op["kind"] = "put_artifact";
    const auto& put = std::get<BlobOperation::PutArtifact>(request.op.value);
    // Without a hint the member is left out, not written as null.
    if (put.multipart_hint) {
      ordered_json hint = ordered_json::object();
      hint["max_parts"] = put.multipart_hint->max_parts;
      hint["part_size_bytes"] = put.multipart_hint->part_size_bytes;
      op["multipart_hint"] = std::move(hint);
    }
  }
  ordered_json body = ordered_json::object();
  body["target"] = std::move(target);
  body["op"] = std::move(op);
  return support::compact_json(body);
}

// Asks the sandbox proxy, not the control plane, and decodes the signed answer as
// BlobSignResponse.
std::expected<Decoded<BlobSignResponse>, SdkError> sign_blob(const SandboxProxyClient& client,
                                                             const BlobSignRequest& request) {
  auto builder = new_sandbox_request(client, "POST", "/api/v1/blob/sign");
  builder.body(blob_sign_body(request)).header("Content-Type", "application/json");
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(SdkError(std::move(built.error())));
  return send_json<BlobSignResponse>(client.client, std::move(*built));
}

}  // namespace qm::sdk
