#include "cli/sdk_error_map.hpp"

#include <nlohmann/json.hpp>

namespace qm::cli {

namespace {

constexpr std::string_view kAuthenticationFailed =
    "authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.";

// The top-level string member `key` of a JSON object body, else the whole body.
std::string body_member_or_body(std::string_view body, const char* key) {
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(body);
}

}  // namespace

std::string error_body_message(std::string_view body) {
  return body_member_or_body(body, "message");
}

CliError map_git_sdk_error(sdk::SdkError error) {
  if (error.is<sdk::SdkError::Authentication>()) {
    return CliError::auth(std::string(kAuthenticationFailed));
  }
  if (error.is<sdk::SdkError::Authorization>()) {
    return CliError::auth(
        "permission denied. set QUILLMARSH_API_KEY with required permissions, or run 'qm init'.");
  }
  if (const auto* s = error.get_if<sdk::SdkError::ServerError>()) {
    if (s->status == 404 || s->status == 409) {
      return CliError::usage(error_body_message(s->message));
    }
  }
  return CliError(std::move(error));
}

CliError map_cron_sdk_error(sdk::SdkError error) {
  if (error.is<sdk::SdkError::Authentication>()) {
    return CliError::auth(std::string(kAuthenticationFailed));
  }
  if (error.is<sdk::SdkError::Authorization>()) {
    return CliError::auth("permission denied. check your API key permissions or run 'qm init'.");
  }
  if (const auto* s = error.get_if<sdk::SdkError::ServerError>()) {
    if (s->status >= 400 && s->status <= 499) {
      return CliError::usage(body_member_or_body(s->message, "error"));
    }
    return CliError::other("server error (" + std::to_string(s->status) + ")");
  }
  return CliError(std::move(error));
}

}  // namespace qm::cli
