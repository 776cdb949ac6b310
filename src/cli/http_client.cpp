/*
 * Builds the authenticated client for a run and carries requests through it to a checked reply.
 * api_client creates the client on first need and keeps it in the context, and send_checked sends
 * through a client and turns transport failures and refused statuses into CliError. Header
 * problems are caught early: build_api_client checks the credential, organization and project
 * values, and PendingRequest remembers its first bad header until sending.
 */
#include "cli/http_client.hpp"

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "sdk/request_header.hpp"
#include "support/crypto.hpp"
#include "support/json/json.hpp"
#include "support/json/json_reply.hpp"

namespace qm::cli {

std::string cli_user_agent() {
  return fmt::format("Quillmarsh CLI (cpp/{})", kVersion);
}

std::expected<support::HttpClient, CliError> build_api_client(const CliContext& context) {
  support::ClientOptions options;
  auto& headers = options.default_headers;
  headers.append("Accept", "application/json");
  headers.append("User-Agent", cli_user_agent());
  // Eight random bytes become 16 hex digits, the length the traceparent format requires for its
  // parent id. In that format the leading 00 is the version and the closing 01 marks the trace as
  // sampled.
  std::uint8_t span[8];
  support::fill_random(span, sizeof span);
  headers.append("traceparent", fmt::format("00-{}-{}-01", context.trace_id,
                                            support::hex_encode(span, sizeof span)));

  // The API key wins when both credentials are present. The pointer refers into the context, so no
  // copy of the secret is made here.
  const std::string* credential = context.api_key                 ? &*context.api_key
                                  : context.personal_access_token ? &*context.personal_access_token
                                                                  : nullptr;
  if (credential == nullptr) {
    return std::unexpected(
        CliError::auth("Missing API key or personal access token. Please run `qm login` to "
                       "authenticate."));
  }
  // Checks the value before appending, so a refused one leaves the headers as they were and is
  // reported through the return value.
  auto add = [&](const char* name, const std::string& value) {
    if (!support::is_valid_header_value(value)) return false;
    headers.append(name, value);
    return true;
  };
  bool ok = add("Authorization", "Bearer " + *credential);
  // Organization and project belong to a personal access token; an API key carries its own.
  if (ok && !context.api_key) {
    // Once a value is refused, ok stays false: a bad organization means the project is not tried,
    // and the check below ends the build.
    if (context.organization) ok = add("X-Forwarded-Organization-Id", *context.organization);
    if (ok && context.project) ok = add("X-Forwarded-Project-Id", *context.project);
  }
  // The message names neither the header nor its value, which keeps a credential out of the error
  // output.
  if (!ok) return std::unexpected(CliError::auth("failed to parse header value"));

  options.transport = context.http_transport;
  auto client = support::HttpClient::build(std::move(options));
  if (!client) return std::unexpected(CliError(std::move(client.error())));
  return std::move(*client);
}

// Only a successful build is stored, so a later call after a failure tries again. Once stored, the
// client keeps the credential it was built with, even if the context's fields change afterwards.
std::expected<support::HttpClient, CliError> api_client(const CliContext& context) {
  if (context.http_client) return *context.http_client;
  auto client = context.http_client_factory ? context.http_client_factory(context)
                                            : build_api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The copy for the context must be made before the return below moves the client out.
  context.http_client = std::make_shared<support::HttpClient>(*client);
  return std::move(*client);
}

// The first error is kept and later headers are ignored. The check runs before the moves because
// it still needs both strings.
void PendingRequest::header(std::string name, std::string value) {
  if (build_error) return;
  build_error = sdk::header_error(name, value);
  if (build_error) return;
  request.headers.set(std::move(name), std::move(value));
}

std::expected<support::Response, support::HttpError> send_request(const support::HttpClient& client,
                                                                  PendingRequest request) {
  if (request.build_error) return std::unexpected(std::move(*request.build_error));
  return client.send(std::move(request.request));
}

std::expected<support::Response, CliError> send_checked(const support::HttpClient& client,
                                                        PendingRequest request,
                                                        std::string_view failure_text) {
  auto response = send_request(client, std::move(request));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  // Both ends of the range are accepted: 200 and 299 pass, 199 and 300 are refused.
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(refused(failure_text, *response));
  }
  return std::move(*response);
}

std::expected<support::Response, CliError> send_checked(const support::HttpClient& client,
                                                        support::Request request,
                                                        std::string_view failure_text) {
  // The empty method and URL are placeholders that the next line overwrites. build_error stays
  // unset, so headers already on the request are not checked by PendingRequest::header.
  PendingRequest pending("", "");
  pending.request = std::move(request);
  return send_checked(client, std::move(pending), failure_text);
}

std::string status_text(std::uint16_t status) {
  return sdk::http_status_text(status);
}

// Dropping the read error lets refused() still report the status when the body cannot be read.
std::string body_text_or_empty(support::Response& response) {
  auto text = response.error_text();
  return text ? std::move(*text) : std::string();
}

// Does not look at the status, so call it on a reply that send_checked has accepted.
std::expected<nlohmann::json, CliError> read_json_body(support::Response& response) {
  auto value = support::parse_json_reply(response);
  if (!value) return std::unexpected(CliError(std::move(value.error())));
  return std::move(*value);
}

// With an empty body the text ends after the colon and space, as in "{prefix} (HTTP 404 Not
// Found): ".
CliError refused(std::string_view prefix, support::Response& response) {
  const auto status = status_text(response.status());
  return CliError::other(
      fmt::format("{} (HTTP {}): {}", prefix, status, body_text_or_empty(response)));
}

std::expected<std::string, CliError> namespace_url(std::string_view base,
                                                   std::string_view namespace_,
                                                   std::string_view rest) {
  auto path = sdk::namespace_path(namespace_, rest);
  if (!path) {
    // A ClientError supplies its bare message; any other kind falls back to the error's general
    // text. Both become usage errors.
    const auto* refusal = path.error().get_if<sdk::SdkError::ClientError>();
    return std::unexpected(CliError::usage(refusal ? refusal->message : path.error().text()));
  }
  // No separator is inserted, so the slash after the base has to come from the path.
  return fmt::format("{}{}", base, *path);
}

}  // namespace qm::cli
