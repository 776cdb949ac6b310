#pragma once

// Where sandbox requests go: the control plane's URLs, the sandbox proxy's base, the
// resolution of a typed sandbox ID or name, and the routing headers that tell the proxy
// which sandbox a request is for.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/defaults.hpp"
#include "cli/error.hpp"
#include "cli/http_client.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "support/env.hpp"
#include "support/net/http.hpp"

namespace qm::cli {

// One sandbox on the proxy: what a typed ID or name resolves to, and what `sandbox_target`
// makes of a proxy base.
using sdk::ResolvedSandbox;
using sdk::sandbox_target;

// A local API's control plane is under its namespace, which is refused when it is "", "." or
// "..".
[[nodiscard]] std::expected<std::string, CliError> sandbox_control_url(const CliContext& context,
                                                                       std::string_view path);
// The command line's own proxy setting: QUILLMARSH_SANDBOX_PROXY_URL, trimmed, when it is UTF-8
// and not blank.
std::optional<std::string> sandbox_proxy_url_from_env(const support::EnvLookup& env);
// That setting, else the client library's proxy address for the API URL.
std::string sandbox_proxy_base_url(std::string_view api_url, const support::EnvLookup& env);

// The routing headers of the command line's requests: the Host override in place of
// X-Quillmarsh-Sandbox-Id. They go after the request's other headers.
template <typename Request>
void apply_sandbox_routing(Request& request, const ResolvedSandbox& sandbox) {
  sdk::add_sandbox_routing(request, sandbox, sdk::SandboxIdHeader::UnlessHost);
}

// Adds the routing headers to a request made with sdk::sandbox_proxy_request, builds it and
// sends it with `send_checked`. A value no header may carry is the `Http` error, raised before
// anything is sent.
[[nodiscard]] std::expected<support::Response, CliError> send_to_sandbox(
    const support::HttpClient& client, sdk::RequestBuilder request, const ResolvedSandbox& sandbox,
    std::string_view failure_text, std::optional<std::size_t> receive_buffer = std::nullopt);

// Resolves a typed sandbox ID or name through the control plane (not with a local API).
[[nodiscard]] std::expected<ResolvedSandbox, CliError> resolve_sandbox(const CliContext& context,
                                                                       std::string_view identifier);

// The sandbox moved to the command line's own proxy setting when `env` holds one; its ID,
// route hint and ingress endpoint stay.
ResolvedSandbox with_proxy_override(ResolvedSandbox sandbox, const support::EnvLookup& env);

// "sandboxes/{identifier}" or "sandboxes/{identifier}/{action}" for `sandbox_control_url`.
[[nodiscard]] std::expected<std::string, CliError> sandbox_path(std::string_view identifier,
                                                                std::string_view action = {});

}  // namespace qm::cli
