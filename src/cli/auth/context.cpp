#include "cli/auth/context.hpp"

#include <fmt/format.h>

#include "sdk/error.hpp"
#include "support/json.hpp"

#if __has_include("cli/http_client.hpp")
#include "cli/http_client.hpp"
#define QM_HAVE_API_CLIENT 1
#else
#include "cli/defaults.hpp"
#include "support/crypto.hpp"
#endif

namespace qm::cli {

std::expected<support::HttpClient, support::HttpError> build_plain_client() {
  return support::HttpClient::build();
}

std::expected<nlohmann::json, support::HttpError> read_json_reply(support::Response& response) {
  auto body = response.bytes();
  if (!body) return std::unexpected(body.error());
  support::JsonParseOptions options;
  options.allow_duplicate_keys = true;
  auto value = support::parse_json(*body, options);
  if (!value) {
    support::HttpError error;
    error.kind = support::HttpError::Kind::Decode;
    error.message = fmt::format("error decoding response body: {}", value.error().text());
    error.cause = support::as_cause(value.error());
    return std::unexpected(std::move(error));
  }
  return std::move(*value);
}

std::optional<std::string> json_string_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_unusable_url_id(std::string_view id) {
  return id.empty() || id == "." || id == "..";
}

std::expected<void, CliError> resolve_api_key_scope(CliContext& ctx) {
  if (!ctx.api_key || ctx.api_key_scope) return {};
  auto client = api_client_for(ctx);
  if (!client) return std::unexpected(std::move(client.error()));

  support::Request request("POST", fmt::format("{}/platform/v1/keys/introspect", ctx.api_url));
  request.body = std::string();
  auto response = client->send(std::move(request));
  if (!response) return std::unexpected(CliError(std::move(response.error())));

  const auto status = response->status();
  if (status == 404) {
    return std::unexpected(CliError::auth(fmt::format(
        "The server at {} doesn't support QuillMarsh API introspection.", ctx.api_url)));
  }
  if (status == 401) {
    return std::unexpected(
        CliError::auth("The QuillMarsh API key is not valid. Please supply a valid API key with "
                       "--api-key, or run `qm login`."));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(CliError::auth(
        fmt::format("API key validation failed with status {}", sdk::http_status_text(status))));
  }

  auto value = read_json_reply(*response);
  if (!value) return std::unexpected(CliError(std::move(value.error())));

  ApiKeyScope scope{json_string_member(*value, "id"), json_string_member(*value, "organizationId"),
                    json_string_member(*value, "projectId")};
  if (scope.organization_id) ctx.organization = scope.organization_id;
  if (scope.project_id) ctx.project = scope.project_id;
  ctx.api_key_scope = std::move(scope);
  return {};
}

#ifdef QM_HAVE_CLOUD_CLIENT
std::expected<sdk::CloudClient, CliError> sdk_client_from_context(const CliContext& ctx) {
  const std::optional<std::string>& token = ctx.api_key ? ctx.api_key : ctx.personal_access_token;
  if (!token) return std::unexpected(CliError::auth("No authentication configured"));
  sdk::CloudClientConfig config;
  config.base_url = ctx.api_url;
  config = sdk::set_bearer_token(std::move(config), *token);
  if (!ctx.api_key && ctx.organization && ctx.project) {
    config = sdk::set_organization_and_project(std::move(config), *ctx.organization, *ctx.project);
  }
  auto client = sdk::build_cloud_client(std::move(config));
  if (!client) return std::unexpected(CliError(std::move(client.error())));
  return std::move(*client);
}
#endif

#ifdef QM_HAVE_API_CLIENT
std::expected<support::HttpClient, CliError> api_client_for(const CliContext& ctx) {
  return build_api_client(ctx);
}
#else
// Stand-in with the same headers until the command line's own client module is in place.
std::expected<support::HttpClient, CliError> api_client_for(const CliContext& ctx) {
  support::ClientOptions options;
  auto& headers = options.default_headers;
  headers.append("Accept", "application/json");
  headers.append("User-Agent", fmt::format("Quillmarsh CLI (cpp/{})", kVersion));
  headers.append("traceparent", fmt::format("00-{}-{}-01", ctx.trace_id,
                                            support::hex_encode(support::random_bytes(8))));
  const bool pat = !ctx.api_key;
  const auto& token = ctx.api_key ? ctx.api_key : ctx.personal_access_token;
  if (!token) {
    return std::unexpected(CliError::auth(
        "Missing API key or personal access token. Please run `qm login` to authenticate."));
  }
  auto add = [&](std::string name, const std::string& value) {
    if (!support::is_valid_header_value(value)) return false;
    headers.append(std::move(name), value);
    return true;
  };
  bool ok = add("Authorization", "Bearer " + *token);
  if (ok && pat && ctx.organization) ok = add("X-Forwarded-Organization-Id", *ctx.organization);
  if (ok && pat && ctx.project) ok = add("X-Forwarded-Project-Id", *ctx.project);
  if (!ok) return std::unexpected(CliError::auth("failed to parse header value"));
  auto client = support::HttpClient::build(std::move(options));
  if (!client) return std::unexpected(CliError(std::move(client.error())));
  return std::move(*client);
}
#endif

}  // namespace qm::cli
