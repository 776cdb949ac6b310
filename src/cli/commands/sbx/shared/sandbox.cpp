#include "cli/commands/sbx/shared/sandbox.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/common.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "support/json/json.hpp"
#include "support/net/url.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace {

std::optional<std::string> non_empty_string(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::expected<std::string, CliError> sandbox_control_url(const CliContext& context,
                                                         std::string_view path) {
  if (sdk::is_local_api_url(context.api_url)) {
    return namespace_url(context.api_url, context.namespace_, path);
  }
  return fmt::format("{}/{}", sdk::proxy_base_for_api_url(context.api_url), path);
}

std::optional<std::string> sandbox_proxy_url_from_env(const support::EnvLookup& env) {
  const auto value = env("QUILLMARSH_SANDBOX_PROXY_URL");
  if (!value) return std::nullopt;
  const std::string_view raw(*value);
  if (!support::is_valid_utf8(raw)) return std::nullopt;
  const auto trimmed = trim_unicode_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string sandbox_proxy_base_url(std::string_view api_url, const support::EnvLookup& env) {
  if (auto over = sandbox_proxy_url_from_env(env)) return std::move(*over);
  if (sdk::is_local_api_url(api_url)) return std::string(sdk::kLocalSandboxProxyUrl);
  return sdk::proxy_base_for_api_url(api_url);
}

std::expected<support::Response, CliError> send_to_sandbox(
    const support::HttpClient& client, sdk::RequestBuilder request, const ResolvedSandbox& sandbox,
    std::string_view failure_text, std::optional<std::size_t> receive_buffer) {
  apply_sandbox_routing(request, sandbox);
  auto built = std::move(request).build();
  if (!built) return std::unexpected(CliError(std::move(built.error())));
  built->receive_buffer = receive_buffer;
  return send_checked(client, std::move(*built), failure_text);
}

std::expected<std::string, CliError> sandbox_path(std::string_view identifier,
                                                  std::string_view action) {
  // The identifier is one path segment: encoded, so that no typed or returned text can reach
  // another endpoint, and refused where the URL rules would remove it.
  auto segment = support::path_segment(identifier);
  if (!segment) {
    return std::unexpected(CliError::usage(
        fmt::format("invalid sandbox ID or name: {}", support::debug_quote(identifier))));
  }
  std::string path = "sandboxes/" + *segment;
  if (!action.empty()) {
    path += '/';
    path += action;
  }
  return path;
}

ResolvedSandbox resolved_from_reply(std::string_view api_url, const support::EnvLookup& env,
                                    std::string_view identifier, const nlohmann::json& reply) {
  std::string sandbox_id(identifier);
  std::optional<std::string> route_hint;
  std::optional<std::string> ingress_endpoint;
  if (reply.is_object()) {
    // A "sandbox_id" member that is not a usable string does not lead on to "id".
    const char* key = reply.contains("sandbox_id") ? "sandbox_id" : "id";
    if (auto id = non_empty_string(reply, key)) sandbox_id = std::move(*id);
    route_hint = non_empty_string(reply, "routing_hint");
    ingress_endpoint = non_empty_string(reply, "ingress_endpoint");
  }
  std::string base;
  if (auto over = sandbox_proxy_url_from_env(env)) {
    base = std::move(*over);
  } else if (ingress_endpoint) {
    base = *ingress_endpoint;
  } else {
    base = sandbox_proxy_base_url(api_url, env);
  }
  auto sandbox = sandbox_target(base, sandbox_id);
  sandbox.route_hint = std::move(route_hint);
  sandbox.ingress_endpoint = std::move(ingress_endpoint);
  return sandbox;
}

std::expected<ResolvedSandbox, CliError> resolve_sandbox(const CliContext& context,
                                                         std::string_view identifier) {
  if (sdk::is_local_api_url(context.api_url)) {
    return sandbox_target(sandbox_proxy_base_url(context.api_url, context.env), identifier);
  }
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(identifier);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto response = send_checked(*client, support::Request("GET", std::move(*url)),
                               fmt::format("failed to resolve sandbox {}", identifier));
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_body(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return resolved_from_reply(context.api_url, context.env, identifier, *reply);
}

}  // namespace qm::cli
