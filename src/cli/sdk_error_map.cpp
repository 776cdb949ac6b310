/*
 * Maps a failed call's error to a CliError by testing its kind in turn: authentication,
 * authorization, then a server reply by status. What no test claims is moved whole into the
 * CliError, so its details survive.
 */
#include "cli/sdk_error_map.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kAuthenticationFailed =
    "authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.";

}  // namespace

std::string error_body_message(const sdk::SdkError::ServerError& error) {
  return error.member_or_message("message");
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
    // Only these two statuses become usage errors; a 422 or 500 passes on unchanged.
    if (s->status == 404 || s->status == 409) {
      return CliError::usage(error_body_message(*s));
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
    // Wider than the git mapping, and the text comes from the body's "error" member, not
    // "message".
    if (s->status >= 400 && s->status <= 499) {
      return CliError::usage(s->member_or_message("error"));
    }
    // The body is dropped here: a 503 reads "server error (503)".
    return CliError::other("server error (" + std::to_string(s->status) + ")");
  }
  return CliError(std::move(error));
}

}  // namespace qm::cli
