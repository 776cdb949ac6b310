#pragma once

// The sandbox proxy: a client bound to one sandbox with its routing headers, the choice of
// the proxy address, the rule that tells a passing proxy failure from a lasting one, and
// the addressing of processes in proxy paths.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/client.hpp"
#include "sdk/defaults.hpp"
#include "sdk/error.hpp"
#include "support/env.hpp"
#include "support/net/http.hpp"

namespace qm::sdk {

// The proxy of a local development platform.
inline constexpr std::string_view kLocalSandboxProxyUrl = "http://localhost:9443";

// One sandbox as the proxy addresses it: where its requests go and the values that route
// them. The command line resolves it from a typed ID or name; the image builder binds its
// builder sandbox to one.
struct ResolvedSandbox {
  std::string sandbox_id;
  std::string proxy_url;                   // requests go to this followed by their path
  std::optional<std::string> host_header;  // "{sandbox id}.local", only for a local proxy
  std::optional<std::string> route_hint;
  std::optional<std::string> ingress_endpoint;

  bool operator==(const ResolvedSandbox&) const = default;
};

struct SandboxProxyClient {
  CloudClient client;  // base URL: the sandbox's proxy URL; no middleware
  ResolvedSandbox sandbox;
};

// Binds a copy of `client` to one sandbox. The proxy address is the first of: `proxy_url`;
// QUILLMARSH_SANDBOX_PROXY_URL (an empty value counts as set, one that is not UTF-8 as unset); the
// local proxy when the API is local; "{scheme}://sandbox.{rest}" when the API host is "api.{rest}";
// the hosted default. A local address is used whole with a Host override "{sandbox id}.local"; any
// other is cut to its origin.
SandboxProxyClient sandbox_proxy_client(std::string_view api_url, const CloudClient& client,
                                        std::string_view sandbox_id,
                                        std::optional<std::string> proxy_url,
                                        std::optional<std::string> route_hint,
                                        const support::EnvLookup& env = support::process_env);

// Where requests for a sandbox go, given the proxy address: a local address whole, with a Host
// override "{sandbox id}.local"; any other cut to its origin; text that is no URL as it is.
// Route hint and ingress endpoint are left absent.
ResolvedSandbox sandbox_target(std::string_view address, std::string_view sandbox_id);

// Which routing header names the sandbox: the command line sends X-Quillmarsh-Sandbox-Id only
// where no Host override is set, the client library always.
enum class SandboxIdHeader { UnlessHost, Always };

// Adds Host (the override), X-Quillmarsh-Sandbox-Id and X-Quillmarsh-Route-Hint, each when it
// applies, in this order. The request checks each value; a bad one fails it before it is sent.
template <typename Request>
void add_sandbox_routing(Request& request, const ResolvedSandbox& sandbox, SandboxIdHeader id) {
  if (sandbox.host_header) request.header("Host", *sandbox.host_header);
  if (!sandbox.host_header || id == SandboxIdHeader::Always) {
    request.header("X-Quillmarsh-Sandbox-Id", sandbox.sandbox_id);
  }
  if (sandbox.route_hint) request.header("X-Quillmarsh-Route-Hint", *sandbox.route_hint);
}

// `method` on the sandbox's proxy URL followed by `path`, byte for byte, without routing
// headers: callers that add headers of their own add the routing last.
RequestBuilder sandbox_proxy_request(const ResolvedSandbox& sandbox, std::string method,
                                     std::string_view path);

// `new_request` on the proxy client, then its routing headers with the sandbox id always.
RequestBuilder new_sandbox_request(const SandboxProxyClient& client, std::string method,
                                   std::string_view path);

// The proxy base for an API URL, as the image builder derives it: the API URL itself when
// it is local, "{scheme}://sandbox.{rest}" for an "api.{rest}" host, else the hosted
// default. The environment plays no part.
std::string proxy_base_for_api_url(std::string_view api_url);

// The connection settings of an image build.
struct ImageBuilderConnection {
  std::string api_url;
  std::string bearer_token;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;
  bool forward_org_project = false;
};

// A plain client on the proxy base of `connection`; the caller wraps a failure in its own
// error type. An API URL refused for its host (an invalid international domain name) is the
// `ClientError` "invalid API URL {url}: {reason}".
[[nodiscard]] std::expected<CloudClient, SdkError> proxy_client_from_config(
    const ImageBuilderConnection& connection);

// A failure of a sandbox that is still starting, worth repeating: a ServerError 502, 503 or
// 504, a 400 saying "not running", or any status whose message holds "PROXY_ERROR" or
// "Failed to proxy request". Every other SdkError (Middleware included) is lasting.
bool is_transient_proxy_error(const SdkError& error);
// A transport failure worth repeating: a time-out or a failed connect.
bool is_transient_http_error(const support::HttpError& error);

struct ProcessRef {
  struct Pid {
    std::uint64_t pid = 0;
  };
  struct Name {
    std::string name;
  };
  std::variant<Pid, Name> value;
};

// The path segment of a process: the pid in decimal, or the name percent-encoded (every byte
// but A-Z a-z 0-9 - . _ ~ as %XX).
std::string process_path_segment(const ProcessRef& ref);

// Refuses an empty name, a name with "/", a name of ASCII digits only, and "." or "..",
// which would address another endpoint; `ClientError` with the matching message.
[[nodiscard]] std::expected<void, SdkError> validate_managed_process_name(std::string_view name);

}  // namespace qm::sdk
