#include "cli/http_client.hpp"

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "support/crypto.hpp"

namespace qm::cli {

std::string cli_user_agent() {
  return fmt::format("Quillmarsh CLI (cpp/{})", kVersion);
}

std::expected<support::HttpClient, CliError> build_api_client(const CliContext& context) {
  support::ClientOptions options;
  auto& headers = options.default_headers;
  headers.append("Accept", "application/json");
  headers.append("User-Agent", cli_user_agent());
  std::uint8_t span[8];
  support::fill_random(span, sizeof span);
  headers.append("traceparent", fmt::format("00-{}-{}-01", context.trace_id,
                                            support::hex_encode(span, sizeof span)));

  const std::string* credential = context.api_key                 ? &*context.api_key
                                  : context.personal_access_token ? &*context.personal_access_token
                                                                  : nullptr;
  if (credential == nullptr) {
    return std::unexpected(
        CliError::auth("Missing API key or personal access token. Please run `qm login` to "
                       "authenticate."));
  }
  auto add = [&](const char* name, const std::string& value) {
    if (!support::is_valid_header_value(value)) return false;
    headers.append(name, value);
    return true;
  };
  bool ok = add("Authorization", "Bearer " + *credential);
  // Organization and project belong to a personal access token; an API key carries its own.
  if (ok && !context.api_key) {
    if (context.organization) ok = add("X-Forwarded-Organization-Id", *context.organization);
    if (ok && context.project) ok = add("X-Forwarded-Project-Id", *context.project);
  }
  if (!ok) return std::unexpected(CliError::auth("failed to parse header value"));

  auto client = support::HttpClient::build(std::move(options));
  if (!client) return std::unexpected(CliError(std::move(client.error())));
  return std::move(*client);
}

}  // namespace qm::cli
