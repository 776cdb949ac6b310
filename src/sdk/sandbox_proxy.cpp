/*
 * Works out where requests for one sandbox go and builds them. An address is picked from the
 * caller, the environment or the API URL, then sandbox_target turns it into a ResolvedSandbox,
 * whose proxy_url becomes the base URL of a copied client. Request builders read that pair and add
 * routing headers last. The remaining functions sort failures into passing and lasting ones and
 * turn process references into path segments.
 */
#include "sdk/sandbox_proxy.hpp"

#include <fmt/format.h>

#include "support/net/url.hpp"
#include "support/text/percent.hpp"
#include "support/text/utf8.hpp"

namespace qm::sdk {
ResolvedSandbox sandbox_target(std::string_view address, std::string_view sandbox_id) {
  // proxy_url starts as the whole address, so the two early returns below leave it uncut.
  ResolvedSandbox out{std::string(sandbox_id), std::string(address), std::nullopt, std::nullopt,
                      std::nullopt};
  auto url = support::parse_url(address);
  if (!url || !url->host) return out;
  if (is_local_host(*url->host)) {
    out.host_header = fmt::format("{}.local", sandbox_id);
    return out;
  }
  // The parser already drops a port that is the scheme's default.
  out.proxy_url = url->port ? fmt::format("{}://{}:{}", url->scheme, *url->host, *url->port)
                            : fmt::format("{}://{}", url->scheme, *url->host);
  return out;
}

SandboxProxyClient sandbox_proxy_client(std::string_view api_url, const CloudClient& client,
                                        std::string_view sandbox_id,
                                        std::optional<std::string> proxy_url,
                                        std::optional<std::string> route_hint,
                                        const support::EnvLookup& env) {
  std::string address;
  // Tests presence, not content: an empty string passed by the caller still wins over the
  // environment.
  if (proxy_url) {
    address = std::move(*proxy_url);
  } else if (auto from_env = env("QUILLMARSH_SANDBOX_PROXY_URL");
             from_env && support::utf8_lossy(*from_env) == *from_env) {
    address = std::move(*from_env);
  } else if (is_local_api_url(api_url)) {
    address = kLocalSandboxProxyUrl;
  } else {
    address = proxy_base_for_api_url(api_url);
  }

  SandboxProxyClient out{client, sandbox_target(address, sandbox_id)};
  out.client.middleware.clear();
  // Must follow sandbox_target, because proxy_url may be shorter than the chosen address. Clearing
  // and rebasing touch only the copy, so the caller's client keeps its middleware and base URL.
  out.client.base_url = out.sandbox.proxy_url;
  out.sandbox.route_hint = std::move(route_hint);
  return out;
}

RequestBuilder sandbox_proxy_request(const ResolvedSandbox& sandbox, std::string method,
                                     std::string_view path) {
  // Plain concatenation adds no separator, so the path has to bring its own leading slash.
  return RequestBuilder(std::move(method), sandbox.proxy_url + std::string(path), {});
}

RequestBuilder new_sandbox_request(const SandboxProxyClient& client, std::string method,
                                   std::string_view path) {
  auto builder = new_request(client.client, std::move(method), path);
  add_sandbox_routing(builder, client.sandbox, SandboxIdHeader::Always);
  return builder;
}

std::string proxy_base_for_api_url(std::string_view api_url) {
  return service_base_for_api_url(api_url, "sandbox", kDefaultSandboxProxyUrl);
}

std::expected<CloudClient, SdkError> proxy_client_from_config(
    const ImageBuilderConnection& connection) {
  // The hosted default stands in for an API URL that is no URL at all, never for one whose
  // host is unusable: the credential would go to a host the user did not name.
  if (auto why = support::url_host_error(connection.api_url)) {
    return std::unexpected(SdkError::client_error(fmt::format(
        "invalid API URL {}: {}", support::url_without_userinfo(connection.api_url), *why)));
  }
  return build_cloud_client(
      client_config_new(proxy_base_for_api_url(connection.api_url), connection.bearer_token,
                        connection.forward_org_project, connection.organization_id,
                        connection.project_id, connection.user_agent));
}

bool is_transient_proxy_error(const SdkError& error) {
  const auto* server = error.get_if<SdkError::ServerError>();
  if (server == nullptr) return false;
  const auto& m = server->message;
  if (server->status == 502 || server->status == 503 || server->status == 504) return true;
  // A 400 without this phrase is not yet lasting; it still goes through the marker search below,
  // as a 500 does.
  if (server->status == 400 && m.find("not running") != std::string::npos) return true;
  return m.find("PROXY_ERROR") != std::string::npos ||
         m.find("Failed to proxy request") != std::string::npos;
}

bool is_transient_http_error(const support::HttpError& error) {
  return error.is_timeout() || error.is_connect();
}

std::string process_path_segment(const ProcessRef& ref) {
  // The name is encoded but not validated here; "web app" becomes "web%20app".
  if (const auto* pid = std::get_if<ProcessRef::Pid>(&ref.value)) return std::to_string(pid->pid);
  return support::encode_path_segment(std::get<ProcessRef::Name>(ref.value).name);
}

std::expected<void, SdkError> validate_managed_process_name(std::string_view name) {
  if (name.empty()) {
    return std::unexpected(SdkError::client_error("managed process name must not be empty"));
  }
  if (name.find('/') != std::string_view::npos) {
    return std::unexpected(SdkError::client_error("managed process name must not contain '/'"));
  }
  // Name "42" and pid 42 would give the same segment in process_path_segment, while "42a" is
  // distinct and passes. An empty name would also match this test, so the earlier check is what
  // gives it the right message.
  if (name.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::unexpected(SdkError::client_error(
        "managed process name must not be all digits; numeric strings are reserved for PID "
        "addressing"));
  }
  // The name becomes one URL path segment; the empty name was refused above.
  if (!support::path_segment(name)) {
    return std::unexpected(SdkError::client_error("managed process name must not be '.' or '..'"));
  }
  return {};
}

}  // namespace qm::sdk
