#include "cli/commands/sbx/shared/sandbox.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/common.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "sdk/sandbox_proxy.hpp"
#include "sdk/sandboxes.hpp"
#include "support/json/json.hpp"
#include "support/net/url.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace {

// The lookup's failures as the command line has always reported them.
CliError lookup_error(sdk::SdkError error, std::string_view identifier) {
  if (const auto* refused = error.get_if<sdk::SdkError::ServerError>()) {
    return CliError::other(fmt::format("failed to resolve sandbox {} (HTTP {}): {}", identifier,
                                       status_text(refused->status), refused->message));
  }
  if (auto* failed = std::get_if<sdk::SdkError::Middleware>(&error.value)) {
    if (auto* http = std::get_if<support::HttpError>(&failed->error)) {
      return CliError(std::move(*http));
    }
  }
  if (auto* http = std::get_if<sdk::SdkError::Http>(&error.value)) {
    return CliError(std::move(http->error));
  }
  return CliError(std::move(error));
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

ResolvedSandbox with_proxy_override(ResolvedSandbox sandbox, const support::EnvLookup& env) {
  auto over = sandbox_proxy_url_from_env(env);
  if (!over) return sandbox;
  auto moved = sandbox_target(*over, sandbox.sandbox_id);
  moved.route_hint = std::move(sandbox.route_hint);
  moved.ingress_endpoint = std::move(sandbox.ingress_endpoint);
  return moved;
}

std::expected<ResolvedSandbox, CliError> resolve_sandbox(const CliContext& context,
                                                         std::string_view identifier) {
  // Refused in the command line's own words before any request: a lookup would drop or climb
  // it in a path, and a local proxy gets it as a Host name.
  if (auto path = sandbox_path(identifier); !path) return std::unexpected(std::move(path.error()));
  if (sdk::is_local_api_url(context.api_url)) {
    // HTTP drops white space at either end of a header value, so that " web" would reach the
    // sandbox "web" and " " none: refused, as no lookup comes first to find it.
    constexpr std::string_view kHeaderSpace = " \t";
    if (kHeaderSpace.contains(identifier.front()) || kHeaderSpace.contains(identifier.back())) {
      return std::unexpected(CliError::usage(
          fmt::format("invalid sandbox ID or name: {}", support::debug_quote(identifier))));
    }
    return sandbox_target(sandbox_proxy_base_url(context.api_url, context.env), identifier);
  }
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The hosted control plane is served at the proxy base, without a namespace; the request
  // goes out on the run's own client, as every other of its requests.
  sdk::SandboxesClient control{
      sdk::CloudClient{.base_url = sdk::proxy_base_for_api_url(context.api_url),
                       .http_client = std::move(*client)},
      context.namespace_, false};
  auto resolved = sdk::resolve_sandbox(control, identifier);
  if (!resolved) return std::unexpected(lookup_error(std::move(resolved.error()), identifier));
  return with_proxy_override(std::move(*resolved), context.env);
}

}  // namespace qm::cli
