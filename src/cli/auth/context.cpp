/*
 * Turns the credential held in a CliContext into requests the platform accepts.
 * resolve_api_key_scope writes to the context, so it has to run before code that needs the
 * organization and project of an API key. sdk_client_from_context only reads the context and sends
 * no request itself. Failures come back as CliError values, except from build_plain_client, whose
 * callers wrap the HttpError in words of their own.
 */
#include "cli/auth/context.hpp"

#include <fmt/format.h>

#include "cli/http_client.hpp"
#include "sdk/error.hpp"
#include "support/json/json.hpp"
#include "support/json/json_reply.hpp"
#include "support/net/url.hpp"
#include "support/text/percent.hpp"

namespace qm::cli {

std::expected<support::HttpClient, support::HttpError> build_plain_client(const CliContext& ctx) {
  support::ClientOptions options;
  options.transport = ctx.http_transport;
  return support::HttpClient::build(std::move(options));
}

std::expected<void, CliError> resolve_api_key_scope(CliContext& ctx) {
  // The stored scope doubles as the mark that the question was answered; a failed lookup leaves it
  // unset, so the next call asks again.
  if (!ctx.api_key || ctx.api_key_scope) return {};
  auto client = api_client(ctx);
  if (!client) return std::unexpected(std::move(client.error()));

  support::Request request("POST", fmt::format("{}/platform/v1/keys/introspect", ctx.api_url));
  request.body = std::string();
  auto response = client->send(std::move(request));
  if (!response) return std::unexpected(CliError(std::move(response.error())));

  const auto status = response->status();
  // A 404 is put down to the server, not the key, so the message names the server. This case and
  // the 401 must come before the range check, which would reduce both to a bare status.
  if (status == 404) {
    return std::unexpected(
        CliError::auth(fmt::format("The server at {} doesn't support QuillMarsh API introspection.",
                                   support::url_without_userinfo(ctx.api_url))));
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

  auto value = support::read_json_reply(*response);
  if (!value) return std::unexpected(CliError(std::move(value.error())));

  ApiKeyScope scope{support::string_member(*value, "id"),
                    support::string_member(*value, "organizationId"),
                    support::string_member(*value, "projectId")};
  // An ID absent from the reply leaves the context's own value standing. The copies come before
  // the scope is moved away below.
  if (scope.organization_id) ctx.organization = scope.organization_id;
  if (scope.project_id) ctx.project = scope.project_id;
  ctx.api_key_scope = std::move(scope);
  return {};
}

std::expected<sdk::CloudClient, CliError> sdk_client_from_context(const CliContext& ctx) {
  const std::optional<std::string>& token = ctx.api_key ? ctx.api_key : ctx.personal_access_token;
  if (!token) return std::unexpected(CliError::auth("No authentication configured"));
  sdk::CloudClientConfig config;
  config.base_url = ctx.api_url;
  config = sdk::set_bearer_token(std::move(config), *token);
  // Both IDs or neither: a token with only an organization is sent without it.
  if (!ctx.api_key && ctx.organization && ctx.project) {
    config = sdk::set_organization_and_project(std::move(config), *ctx.organization, *ctx.project);
  }
  config.transport = ctx.http_transport;
  auto client = sdk::build_cloud_client(std::move(config));
  if (!client) return std::unexpected(CliError(std::move(client.error())));
  return std::move(*client);
}

}  // namespace qm::cli
