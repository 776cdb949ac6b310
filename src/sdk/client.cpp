/*
 * Assembles HTTP requests, sends them through the middleware and sorts the replies into values or
 * SdkError. A CloudClientConfig is filled first and turned into a CloudClient by
 * build_cloud_client; new_request then starts a RequestBuilder from that client, whose errors wait
 * until build(). Sending is layered: send_as_built runs middleware and HTTP client, send_raw puts
 * trace headers on before it, and send_accepting also judges the status and keeps the trace id.
 * Trace and time-out headers are set before the middleware runs, so interceptors see them. Ids
 * bound for a URL path are checked by check_path_id and then encoded.
 */
#include "sdk/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sdk/request_header.hpp"
#include "support/crypto.hpp"
#include "support/json/json_write.hpp"
#include "support/net/proxy.hpp"
#include "support/net/url.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk {

using support::HttpError;

std::string default_user_agent() {
  return fmt::format("quillmarsh-cpp-sdk/{}", kSdkVersion);
}

// Middleware, timeout and transport keep their defaults, so a caller that needs them sets those
// fields on the returned config before build_cloud_client. A missing user agent also stays unset
// and is filled in there.
CloudClientConfig client_config_new(std::string base_url, std::string bearer_token,
                                    bool forward_org_project,
                                    std::optional<std::string> organization_id,
                                    std::optional<std::string> project_id,
                                    std::optional<std::string> user_agent) {
  CloudClientConfig config;
  config.base_url = std::move(base_url);
  config = set_bearer_token(std::move(config), bearer_token);
  if (user_agent) config.user_agent = std::move(user_agent);
  // A single id is dropped: the platform takes the pair or nothing.
  if (forward_org_project && organization_id && project_id) {
    config = set_organization_and_project(std::move(config), *organization_id, *project_id);
  }
  return config;
}

// Takes the config by value and returns it, so calls chain and a moved-in config is not copied.
// The token is stored unchecked; a bad one comes to light in build_cloud_client.
CloudClientConfig set_bearer_token(CloudClientConfig config, std::string_view token) {
  config.bearer_token = std::string(token);
  return config;
}

// Sets both ids in one step, so a new organization does not end up beside the project of an
// earlier call.
CloudClientConfig set_organization_and_project(CloudClientConfig config,
                                               std::string_view organization_id,
                                               std::string_view project_id) {
  config.organization_id = std::string(organization_id);
  config.project_id = std::string(project_id);
  return config;
}

// The error text is fixed and leaves the value out, so a rejected bearer token does not appear in
// the message.
std::expected<std::string, SdkError> header_value(std::string_view text) {
  if (!support::is_valid_header_value(text)) {
    return std::unexpected(SdkError::invalid_header_value("failed to parse header value"));
  }
  return std::string(text);
}

bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1";
}

// Text that does not parse and a URL without a host both count as not local.
bool is_local_api_url(std::string_view url) {
  auto parsed = support::parse_url(url);
  return parsed && parsed->host && is_local_host(*parsed->host);
}

// The local test comes first, so a local API URL is returned whole, path included. Text that does
// not parse, or a host without the "api." prefix, falls through to hosted.
std::string service_base_for_api_url(std::string_view api_url, std::string_view service,
                                     std::string_view hosted) {
  if (is_local_api_url(api_url)) return std::string(api_url);
  auto url = support::parse_url(api_url);
  if (url && url->host && url->host->starts_with("api.")) {
    // substr(4) cuts the four characters of "api.", so host api.a.b with service "git" gives
    // git.a.b. The scheme is kept, but a path in api_url is not.
    return fmt::format("{}://{}.{}", url->scheme, service, url->host->substr(4));
  }
  return std::string(hosted);
}

namespace {

// Gives the whole milliseconds for the HTTP client; an unset time-out stays unset. For example,
// 1,500,000 ns becomes 2 ms and 1 ns becomes 1 ms.
std::optional<std::chrono::milliseconds> curl_timeout(std::optional<std::chrono::nanoseconds> t) {
  if (!t) return std::nullopt;
  // Round up: a time-out below a millisecond must not become "none".
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t);
  // ceil already lifts a positive fraction to 1, so this lower bound matters for zero and negative
  // time-outs, which also become 1 ms.
  return std::max(ms, std::chrono::milliseconds(1));
}

}  // namespace

// Checks token, organization and project in that order and stops at the first bad one, before an
// HTTP client is built.
std::expected<CloudClient, SdkError> build_cloud_client(CloudClientConfig config) {
  support::Headers headers;
  if (config.bearer_token) {
    auto v = header_value("Bearer " + *config.bearer_token);
    if (!v) return std::unexpected(std::move(v.error()));
    headers.append("Authorization", std::move(*v));
  }
  // The two ids are handled one by one here. That they come as a pair is the work of
  // client_config_new and set_organization_and_project, so a config filled by hand with one id
  // sends one header.
  if (config.organization_id) {
    auto v = header_value(*config.organization_id);
    if (!v) return std::unexpected(std::move(v.error()));
    headers.append("X-Forwarded-Organization-Id", std::move(*v));
  }
  if (config.project_id) {
    auto v = header_value(*config.project_id);
    if (!v) return std::unexpected(std::move(v.error()));
    headers.append("X-Forwarded-Project-Id", std::move(*v));
  }
  std::string user_agent = config.user_agent.value_or(default_user_agent());

  support::ClientOptions options;
  // Copied and not moved, because headers itself goes into the returned client below. Only this
  // copy receives the User-Agent.
  options.default_headers = headers;
  options.default_headers.append("User-Agent", user_agent);
  // The HTTP client gets the rounded time-out, while CloudClient keeps the exact one, from which
  // add_timeout_header derives its header.
  options.timeout = curl_timeout(config.timeout);
  options.transport = config.transport;
  auto http = support::HttpClient::build(std::move(options));
  if (!http) return std::unexpected(SdkError(std::move(http.error())));
  return CloudClient{std::move(headers), std::move(config.base_url), std::move(user_agent),
                     config.timeout,     std::move(*http),           std::move(config.middleware)};
}

// ---------------------------------------------------------------------------------------------
// Requests

RequestBuilder::RequestBuilder(std::string method, std::string url,
                               std::vector<std::shared_ptr<Middleware>> middleware)
    : request_(std::move(method), std::move(url)), middleware_(std::move(middleware)) {
  // A URL that arrives with a "?" gets "&" from the first query() call on. The test reads
  // request_.url because url has been moved from.
  query_started_ = request_.url.find('?') != std::string::npos;
}

// Only the first error is kept. header_error has to see name and value before they are moved into
// the request; a bad header is still stored, but build() then returns the error instead of the
// request.
RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  if (!error_) error_ = header_error(name, value);
  request_.headers.set(std::move(name), std::move(value));
  return *this;
}

// When the name is already present, the new value is dropped without being checked.
RequestBuilder& RequestBuilder::header_if_absent(std::string name, std::string value) {
  if (!request_.headers.contains(name)) header(std::move(name), std::move(value));
  return *this;
}

// Name and value are both form-encoded, so a value cannot split into further parameters:
// query("q", "a b&c") on a URL without a query appends ?q=a+b%26c.
RequestBuilder& RequestBuilder::query(std::string_view name, std::string_view value) {
  request_.url += query_started_ ? '&' : '?';
  query_started_ = true;
  request_.url += support::form_encode(name);
  request_.url += '=';
  request_.url += support::form_encode(value);
  return *this;
}

RequestBuilder& RequestBuilder::body(support::Body body) {
  request_.body = std::move(body);
  return *this;
}

// Replaces a body set earlier but leaves a Content-Type set earlier in place.
RequestBuilder& RequestBuilder::json(const nlohmann::json& value) {
  request_.body = support::compact_json(value);
  return header_if_absent("Content-Type", "application/json");
}

// A separate overload, so an ordered_json reaches the serialiser with its keys in insertion order;
// converting it to plain json would sort them.
RequestBuilder& RequestBuilder::json(const nlohmann::ordered_json& value) {
  request_.body = support::compact_json(value);
  return header_if_absent("Content-Type", "application/json");
}

// Callable only on an rvalue because it moves the request or the error out and leaves the builder
// spent; hence std::move(builder).build() at the call sites. A carried header error is reported
// ahead of a bad URL.
std::expected<support::Request, HttpError> RequestBuilder::build() && {
  if (error_) return std::unexpected(std::move(*error_));
  auto parts = support::split_url(request_.url);
  // new_request only joins strings, so a base URL without a scheme is first noticed here. The
  // message shows the URL after url_without_secrets, not the raw text.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    auto text = std::string("relative URL without a base or unsupported scheme");
    return std::unexpected(HttpError{
        HttpError::Kind::Builder,
        fmt::format("builder error for url ({})", support::url_without_secrets(request_.url)),
        std::make_shared<const support::Cause>(
            support::Cause{text, support::debug_quote(text), nullptr})});
  }
  return std::move(request_);
}

// The joining slash has to come from one side only: the path helpers below begin with "/", so a
// base_url ending in "/" would produce "//".
RequestBuilder new_request(const CloudClient& client, std::string method, std::string_view path) {
  return RequestBuilder(std::move(method), client.base_url + std::string(path), client.middleware);
}

// ---------------------------------------------------------------------------------------------
// Trace context

Traceparent new_traceparent() {
  // Sixteen random bytes become the 32 digits of the trace id and eight become the 16 digits of
  // the span id. The trace id is also returned by itself, so callers need not cut it out of the
  // header value.
  std::uint8_t trace[16];
  std::uint8_t span[8];
  support::fill_random(trace, sizeof trace);
  support::fill_random(span, sizeof span);
  std::string trace_id = support::hex_encode(trace, sizeof trace);
  std::string value = fmt::format("00-{}-{}-01", trace_id, support::hex_encode(span, sizeof span));
  return {std::move(value), std::move(trace_id)};
}

// Draws a new trace on each call, so a request put through it twice gets two different ids.
std::string add_trace_headers(std::optional<std::chrono::nanoseconds> timeout,
                              support::Request& request) {
  auto tp = new_traceparent();
  request.headers.set("traceparent", tp.value);
  add_timeout_header(timeout, request);
  return tp.trace_id;
}

void add_trace_headers_no_id(std::optional<std::chrono::nanoseconds> timeout,
                             support::Request& request) {
  add_trace_headers(timeout, request);
}

// Rounds down where curl_timeout rounds up: 1,500,000 ns is announced as 1 while the HTTP client
// waits 2 ms, so the announced time does not exceed the client's own. A time-out below 1 ms, zero
// and negative ones included, adds no header.
void add_timeout_header(std::optional<std::chrono::nanoseconds> timeout,
                        support::Request& request) {
  if (!timeout) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
  if (ms < 1) return;
  request.headers.set("X-Quillmarsh-Request-Timeout-Ms", std::to_string(ms));
}

// ---------------------------------------------------------------------------------------------
// Sending

std::string read_error_text(support::Response response, std::string_view default_text) {
  // A failed read is treated like an empty body, so trouble with the body does not replace the
  // status error being built.
  auto text = response.error_text();
  if (!text || text->empty()) return std::string(default_text);
  return std::move(*text);
}

// The status is read first because the error branches for 401 and 403 move the response away. A
// 2xx reply passes with its body unread; what is left, 1xx and 3xx included, becomes a
// server_error, so 503 defaults to "Server error" and 404 to "Request failed".
std::expected<support::Response, SdkError> check_status(support::Response response) {
  std::uint16_t status = response.status();
  if (status == 401) {
    return std::unexpected(
        SdkError::authentication(read_error_text(std::move(response), "Unauthorized")));
  }
  if (status == 403) {
    return std::unexpected(
        SdkError::authorization(read_error_text(std::move(response), "Forbidden")));
  }
  if (status >= 200 && status <= 299) return response;
  const std::string_view default_text =
      status >= 500 && status <= 599 ? "Server error" : "Request failed";
  auto body = response.error_body();
  if (!body) return std::unexpected(SdkError::server_error(status, std::string(default_text)));
  return std::unexpected(SdkError::server_error(status, std::move(*body), default_text));
}

// The interceptors work on one request in turn, so each sees the changes of those before it. The
// first failure ends the loop and nothing is sent. The list used is the client's, not the copy
// held by a RequestBuilder.
std::expected<support::Response, SdkError> send_as_built(const CloudClient& client,
                                                         support::Request request) {
  for (const auto& m : client.middleware) {
    if (auto r = m->handle(request); !r)
      return std::unexpected(SdkError::middleware(std::move(r.error())));
  }
  auto response = client.http_client.send(std::move(request));
  // A failure of the HTTP client is wrapped by SdkError::middleware too, so that kind covers both
  // an interceptor's refusal and a failed transfer.
  if (!response) return std::unexpected(SdkError::middleware(std::move(response.error())));
  return std::move(*response);
}

// A 404 or 500 comes back as a value for the caller to judge, and the trace id is lost;
// send_and_check keeps it.
std::expected<support::Response, SdkError> send_raw(const CloudClient& client,
                                                    support::Request request) {
  add_trace_headers_no_id(client.timeout, request);
  return send_as_built(client, std::move(request));
}

std::expected<SentResponse, SdkError> send_and_check(const CloudClient& client,
                                                     support::Request request) {
  // The empty list means that only 2xx counts as success.
  return detail::send_accepting(client, std::move(request), {});
}

// On success the response is dropped with its body unread. The body of an error reply is still
// read, by check_status, for the error text.
std::expected<std::string, SdkError> send_dropping_body(const CloudClient& client,
                                                        RequestBuilder builder) {
  auto request = std::move(builder).build();
  if (!request) return std::unexpected(SdkError(std::move(request.error())));
  auto sent = send_and_check(client, std::move(*request));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return std::move(sent->trace_id);
}

std::expected<void, SdkError> call_dropping_body(const CloudClient& client,
                                                 RequestBuilder builder) {
  auto sent = send_dropping_body(client, std::move(builder));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

namespace detail {

// accepted widens the 2xx range: with 409 in it, a 409 reply is returned with its body unread,
// while a 404 becomes an error. It is consulted before check_status, so a listed 401 is a success
// and not an authentication error.
std::expected<SentResponse, SdkError> send_accepting(const CloudClient& client,
                                                     support::Request request,
                                                     std::span<const std::uint16_t> accepted) {
  std::string trace_id = add_trace_headers(client.timeout, request);
  auto response = send_as_built(client, std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  std::uint16_t status = response->status();
  bool ok =
      (status >= 200 && status <= 299) || std::ranges::find(accepted, status) != accepted.end();
  if (!ok) {
    // Calling error() below is valid only while check_status fails for every status outside 2xx.
    // If it ever lets another one through, this has to test checked first.
    auto checked = check_status(std::move(*response));
    // check_status passes only 2xx, which `ok` already took.
    return std::unexpected(std::move(checked.error()));
  }
  return SentResponse{std::move(*response), std::move(trace_id)};
}

// Reads through a reference, so the SentResponse stays with the caller, who still takes the trace
// id from it.
std::expected<std::string, SdkError> read_body(support::Response& response) {
  auto body = response.bytes();
  if (!body) return std::unexpected(SdkError(std::move(body.error())));
  return std::move(*body);
}

}  // namespace detail

// Only the refusal matters; the segment itself is discarded and the path helpers encode the id
// themselves. Encoding alone would not do, as it leaves dots as they are, and ".." after
// /platform/v1/organizations/ resolves to /platform/v1/.
std::expected<void, SdkError> check_path_id(std::string_view what, std::string_view id) {
  auto segment = support::path_segment(id);
  if (segment) return {};
  // Any refusal other than Empty gets the dot message, so a new SegmentRefusal kind would need its
  // own branch.
  if (segment.error() == support::SegmentRefusal::Empty)
    return std::unexpected(SdkError::client_error(fmt::format("{} must not be empty", what)));
  return std::unexpected(SdkError::client_error(fmt::format("{} must not be '.' or '..'", what)));
}

std::expected<std::string, SdkError> organization_path(std::string_view organization_id) {
  if (auto ok = check_path_id("organization id", organization_id); !ok)
    return std::unexpected(std::move(ok.error()));
  return "/platform/v1/organizations/" + support::encode_path_segment(organization_id);
}

// The organization is checked first, so with two bad ids the error names the organization.
std::expected<std::string, SdkError> project_path(std::string_view organization_id,
                                                  std::string_view project_id) {
  auto organization = organization_path(organization_id);
  if (!organization) return organization;
  if (auto ok = check_path_id("project id", project_id); !ok)
    return std::unexpected(std::move(ok.error()));
  return fmt::format("{}/projects/{}", *organization, support::encode_path_segment(project_id));
}

// rest is added as given: callers encode their own parts and leave out the leading slash.
// Namespace "a b" with rest "x" gives /v1/namespaces/a%20b/x.
std::expected<std::string, SdkError> namespace_path(std::string_view namespace_,
                                                    std::string_view rest) {
  if (auto ok = check_path_id("namespace", namespace_); !ok) return std::unexpected(ok.error());
  return fmt::format("/v1/namespaces/{}/{}", support::encode_path_segment(namespace_), rest);
}

}  // namespace qm::sdk
