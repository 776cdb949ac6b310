#pragma once

// The cloud client library's client: its settings, construction, request building, trace
// headers, and the send routines that map statuses to `SdkError` and decode JSON replies.
// All calls are blocking; a reply body stays unread until the caller reads it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qm_version.hpp"
#include "sdk/error.hpp"
#include "support/error.hpp"
#include "support/json/json_decode.hpp"
#include "support/net/http.hpp"

namespace qm::sdk {

inline constexpr std::string_view kSdkVersion = kProjectVersion;
// The library's own user agent: "quillmarsh-cpp-sdk/{version}".
std::string default_user_agent();

// A request interceptor, run in list order just before a request is sent. A failure stops
// the request and becomes `SdkError::Middleware`.
class Middleware {
 public:
  virtual ~Middleware() = default;
  [[nodiscard]] virtual std::expected<void, support::Error> handle(support::Request& request) = 0;
};

struct CloudClientConfig {
  std::string base_url;
  std::vector<std::shared_ptr<Middleware>> middleware;
  std::optional<std::string> bearer_token;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;
  std::optional<std::chrono::nanoseconds> timeout;
  // What carries the requests; unset: curl.
  std::shared_ptr<const support::HttpTransport> transport;
};

CloudClientConfig client_config_new(std::string base_url, std::string bearer_token,
                                    bool forward_org_project,
                                    std::optional<std::string> organization_id,
                                    std::optional<std::string> project_id,
                                    std::optional<std::string> user_agent);
CloudClientConfig set_bearer_token(CloudClientConfig config, std::string_view token);
CloudClientConfig set_organization_and_project(CloudClientConfig config,
                                               std::string_view organization_id,
                                               std::string_view project_id);

// A header value holds no byte 0x00-0x08, 0x0A-0x1F or 0x7F; else `InvalidHeaderValue`
// "failed to parse header value".
[[nodiscard]] std::expected<std::string, SdkError> header_value(std::string_view text);

// Whether a host name is the local machine's as the platform's local set-up names it:
// exactly "localhost" or "127.0.0.1".
bool is_local_host(std::string_view host);
// True when the text is a URL whose host is a local one.
bool is_local_api_url(std::string_view url);

// The base URL of one of the platform's services beside the API ("sandbox", "git"): the API URL
// itself when it is local, "{scheme}://{service}.{rest}" when the API host is "api.{rest}", else
// `hosted`.
std::string service_base_for_api_url(std::string_view api_url, std::string_view service,
                                     std::string_view hosted);

// Copies share the HTTP client and its connection pool. No rendering of a client shows its
// header values.
struct CloudClient {
  support::Headers default_headers;  // Authorization, forwarded organization and project
  std::string base_url;
  std::string user_agent;
  std::optional<std::chrono::nanoseconds> timeout;
  support::HttpClient http_client;
  std::vector<std::shared_ptr<Middleware>> middleware;
};

// Fails with `InvalidHeaderValue` for a bad token or id, `Http` when the HTTP client cannot
// be built (a bad user agent, no trust roots).
[[nodiscard]] std::expected<CloudClient, SdkError> build_cloud_client(CloudClientConfig config);

// A request being assembled. Errors (a bad header value) are carried and reported by
// `build`, so call sites chain without checking each step.
class RequestBuilder {
 public:
  RequestBuilder(std::string method, std::string url,
                 std::vector<std::shared_ptr<Middleware>> middleware);

  RequestBuilder& header(std::string name, std::string value);
  // Sets a header only when the request has none of that name yet.
  RequestBuilder& header_if_absent(std::string name, std::string value);
  // Appends "name=value" to the query with the form serialiser.
  RequestBuilder& query(std::string_view name, std::string_view value);
  RequestBuilder& body(support::Body body);
  // Compact JSON, with Content-Type "application/json" unless one is set.
  RequestBuilder& json(const nlohmann::json& value);
  RequestBuilder& json(const nlohmann::ordered_json& value);

  const std::vector<std::shared_ptr<Middleware>>& middleware() const { return middleware_; }
  // The finished request, or the carried error or an unparsable URL.
  [[nodiscard]] std::expected<support::Request, support::HttpError> build() &&;

 private:
  support::Request request_;
  bool query_started_ = false;
  std::vector<std::shared_ptr<Middleware>> middleware_;
  std::optional<support::HttpError> error_;
};

// The client's base URL followed by `path`, byte for byte.
RequestBuilder new_request(const CloudClient& client, std::string method, std::string_view path);

struct Traceparent {
  std::string value;     // "00-{trace id}-{span id}-01"
  std::string trace_id;  // 32 lower-case hexadecimal digits
};
Traceparent new_traceparent();
// Sets a fresh `traceparent` and the time-out header; returns the trace id.
std::string add_trace_headers(std::optional<std::chrono::nanoseconds> timeout,
                              support::Request& request);
void add_trace_headers_no_id(std::optional<std::chrono::nanoseconds> timeout,
                             support::Request& request);
// "X-Quillmarsh-Request-Timeout-Ms" with the whole milliseconds, when at least one.
void add_timeout_header(std::optional<std::chrono::nanoseconds> timeout, support::Request& request);

// The rest of the body as text (invalid UTF-8 replaced), or `default_text` when the body
// is empty or cannot be read.
std::string read_error_text(support::Response response, std::string_view default_text);

// 401 `Authentication`, 403 `Authorization`, 5xx and every other non-2xx `ServerError`.
[[nodiscard]] std::expected<support::Response, SdkError> check_status(support::Response response);

struct SentResponse {
  support::Response response;  // body unread
  std::string trace_id;
};

template <typename T>
struct Decoded {
  T value;
  std::string trace_id;
};

// Sends through the middleware as the request stands, adding no header of its own (a
// request that carries its caller's trace header keeps it); the status is not looked at.
[[nodiscard]] std::expected<support::Response, SdkError> send_as_built(const CloudClient& client,
                                                                       support::Request request);
// Sends through the middleware; the status is not looked at.
[[nodiscard]] std::expected<support::Response, SdkError> send_raw(const CloudClient& client,
                                                                  support::Request request);
// Sends through the client's middleware, then `check_status`.
[[nodiscard]] std::expected<SentResponse, SdkError> send_and_check(const CloudClient& client,
                                                                   support::Request request);

// One JSON value from a reply body (nesting up to 128), path-tracked; text after the value
// is not looked at.
template <typename T>
[[nodiscard]] std::expected<T, SdkError> decode_json_response(std::string_view body) {
  auto r = support::decode_json_path<T>(body, {.max_depth = 128, .allow_trailing = true});
  if (!r) return std::unexpected(SdkError(std::move(r.error())));
  return std::move(*r);
}

namespace detail {
[[nodiscard]] std::expected<SentResponse, SdkError> send_accepting(
    const CloudClient& client, support::Request request, std::span<const std::uint16_t> accepted);
[[nodiscard]] std::expected<std::string, SdkError> read_body(support::Response& response);
}  // namespace detail

// `send_and_check`, then the whole body decoded as T.
template <typename T>
[[nodiscard]] std::expected<Decoded<T>, SdkError> send_json(const CloudClient& client,
                                                            support::Request request) {
  auto sent = send_and_check(client, std::move(request));
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto body = detail::read_body(sent->response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = decode_json_response<T>(*body);
  if (!value) return std::unexpected(std::move(value.error()));
  return Decoded<T>{std::move(*value), std::move(sent->trace_id)};
}

// Like `send_json`, with further statuses that count as success.
template <typename T>
[[nodiscard]] std::expected<Decoded<T>, SdkError> send_json_accepting(
    const CloudClient& client, support::Request request, std::span<const std::uint16_t> accepted) {
  auto sent = detail::send_accepting(client, std::move(request), accepted);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto body = detail::read_body(sent->response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = decode_json_response<T>(*body);
  if (!value) return std::unexpected(std::move(value.error()));
  return Decoded<T>{std::move(*value), std::move(sent->trace_id)};
}

// The send-and-decode step of a call: builds the request, sends it (`send_and_check`) and
// reads the whole body with `decode`, whose error becomes the `SdkError`.
template <typename Decode>
[[nodiscard]] auto call_decoded(const CloudClient& client, RequestBuilder builder, Decode decode)
    -> std::expected<typename std::invoke_result_t<Decode, std::string_view>::value_type,
                     SdkError> {
  auto request = std::move(builder).build();
  if (!request) return std::unexpected(SdkError(std::move(request.error())));
  auto sent = send_and_check(client, std::move(*request));
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto body = detail::read_body(sent->response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = decode(std::string_view(*body));
  if (!value) return std::unexpected(SdkError(std::move(value.error())));
  return std::move(*value);
}

// `call_decoded` with the body decoded as T, by default by `decode_json_response`'s rules.
template <typename T>
[[nodiscard]] std::expected<T, SdkError> call_json(const CloudClient& client,
                                                   RequestBuilder builder,
                                                   support::JsonDecodeOptions options = {
                                                       .max_depth = 128, .allow_trailing = true}) {
  return call_decoded(client, std::move(builder), [options](std::string_view body) {
    return support::decode_json_path<T>(body, options);
  });
}

// Builds and sends a request whose reply body is of no interest; returns the trace id.
[[nodiscard]] std::expected<std::string, SdkError> send_dropping_body(const CloudClient& client,
                                                                      RequestBuilder builder);
// The same for a call that returns nothing.
[[nodiscard]] std::expected<void, SdkError> call_dropping_body(const CloudClient& client,
                                                               RequestBuilder builder);

// Refuses an id that goes into a URL path as one segment when the URL rules would turn it
// into another endpoint: empty, "." or "..". `what` names it in the message.
[[nodiscard]] std::expected<void, SdkError> check_path_id(std::string_view what,
                                                          std::string_view id);

// "/platform/v1/organizations/{organization}", the id one encoded segment ("", "." and ".."
// refused as by check_path_id).
[[nodiscard]] std::expected<std::string, SdkError> organization_path(
    std::string_view organization_id);
// "/platform/v1/organizations/{organization}/projects/{project}" the same way: the one place
// where organization and project ids enter a path.
[[nodiscard]] std::expected<std::string, SdkError> project_path(std::string_view organization_id,
                                                                std::string_view project_id);
// "/v1/namespaces/{namespace}/{rest}", the namespace one encoded segment ("", "." and ".."
// refused): the one place where a namespace enters a path.
[[nodiscard]] std::expected<std::string, SdkError> namespace_path(std::string_view namespace_,
                                                                  std::string_view rest);

}  // namespace qm::sdk
