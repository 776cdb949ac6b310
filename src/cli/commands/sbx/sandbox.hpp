#pragma once

// Where sandbox requests go: the control plane's URLs, the sandbox proxy's base, the
// resolution of a typed sandbox ID or name, and the routing headers that tell the proxy
// which sandbox a request is for.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/defaults.hpp"
#include "cli/error.hpp"
#include "cli/http_client.hpp"
#include "support/http.hpp"

namespace qm::cli {

// The proxy of a local deployment.
inline constexpr std::string_view kLocalProxyBase = "http://localhost:9443";

struct SandboxTarget {
  std::string url;
  std::optional<std::string> host_header;
};

struct ResolvedSandbox {
  std::string sandbox_id;
  std::string proxy_url;
  std::optional<std::string> host_header;
  std::optional<std::string> route_hint;
  std::optional<std::string> ingress_endpoint;

  bool operator==(const ResolvedSandbox&) const = default;
};

// The parts of an absolute URL that the routing rules look at, in the URL standard's form:
// scheme and host of special schemes in lower case, an IPv6 host in brackets, a port equal
// to the scheme's default dropped.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

bool api_url_is_local(std::string_view url);
std::string sandbox_api_base(std::string_view api_url);
std::string sandbox_control_url(const CliContext& context, std::string_view path);
std::optional<std::string> sandbox_proxy_url_from_env();
std::string sandbox_proxy_base_url(std::string_view api_url);
SandboxTarget sandbox_target(std::string_view proxy_base, std::string_view sandbox_id);

// A request on its way out. A header value that no request may carry is recorded instead
// of added; sending then fails before anything is transmitted.
struct PendingRequest {
  support::Request request;
  std::optional<support::HttpError> build_error;

  PendingRequest(std::string method, std::string url)
      : request(std::move(method), std::move(url)) {}
  void header(std::string name, std::string value);
};
void apply_sandbox_routing(PendingRequest& request, const ResolvedSandbox& sandbox);
std::expected<support::Response, support::HttpError> send_request(const support::HttpClient& client,
                                                                  PendingRequest request);

// Resolves a typed sandbox ID or name through the control plane (not with a local API).
std::expected<ResolvedSandbox, CliError> resolve_sandbox(const CliContext& context,
                                                         std::string_view identifier);

// The resolution of a control-plane reply that was read as JSON.
ResolvedSandbox resolved_from_reply(std::string_view api_url, std::string_view identifier,
                                    const nlohmann::json& reply);

// "sandboxes/{identifier}" or "sandboxes/{identifier}/{action}" for `sandbox_control_url`.
std::expected<std::string, CliError> sandbox_path(std::string_view identifier,
                                                  std::string_view action = {});

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// The body of a refused reply as text; an unreadable body counts as empty.
std::string body_text_or_empty(support::Response& response);

// The body of a 2xx reply as untyped JSON; a body that is not JSON is the `Http` error.
std::expected<nlohmann::json, CliError> read_json_body(support::Response& response);

// The `Http` error of a 2xx body that could not be decoded.
template <support::ErrorLike E>
CliError decode_error(const E& error) {
  return CliError(support::HttpError{support::HttpError::Kind::Decode,
                                     "error decoding response body", support::as_cause(error)});
}

// Compact JSON text of a request body; text that is not UTF-8 is replaced, never thrown on.
std::string json_text(const nlohmann::json& value);

// The `Other` error of a refused request: "{prefix} (HTTP {status}): {body}".
CliError refused(std::string_view prefix, support::Response& response);

}  // namespace qm::cli
