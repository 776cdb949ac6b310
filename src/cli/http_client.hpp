#pragma once

// The HTTP client through which the command line's own handlers reach the platform, and the
// helpers they share for sending requests and reading replies.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "support/net/http.hpp"

namespace qm::cli {

// "Quillmarsh CLI (cpp/{version})".
std::string cli_user_agent();

// A client whose every request carries, in this order: Accept "application/json", the user
// agent, traceparent (the context's trace id and a span id drawn for this client), and
// "Bearer" with the API key, else with the personal access token; with the personal access
// token also the organization and project that are set. No time-out, no retries; statuses
// are the caller's to judge.
//
// Fails with `Auth` when the context holds no credential or a value is not a valid header
// value, and with `Http` when the client cannot be built.
[[nodiscard]] std::expected<support::HttpClient, CliError> build_api_client(
    const CliContext& context);

// The client of this run: made on first use through the context's factory (build_api_client
// unless a unit test put a stub there) and shared by the run's later requests.
[[nodiscard]] std::expected<support::HttpClient, CliError> api_client(const CliContext& context);

// A request on its way out. A header that no request may carry is recorded instead of added,
// with the client library's builder error (sdk::header_error); sending then fails before
// anything is transmitted.
struct PendingRequest {
  support::Request request;
  std::optional<support::HttpError> build_error;

  PendingRequest(std::string method, std::string url)
      : request(std::move(method), std::move(url)) {}
  void header(std::string name, std::string value);
};
[[nodiscard]] std::expected<support::Response, support::HttpError> send_request(
    const support::HttpClient& client, PendingRequest request);

// Sends the request and accepts only a 2xx reply; any other status is the `Other` error
// "{failure_text} (HTTP {status}): {body}".
[[nodiscard]] std::expected<support::Response, CliError> send_checked(
    const support::HttpClient& client, PendingRequest request, std::string_view failure_text);
[[nodiscard]] std::expected<support::Response, CliError> send_checked(
    const support::HttpClient& client, support::Request request, std::string_view failure_text);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// The body of a refused reply as text; an unreadable body counts as empty.
std::string body_text_or_empty(support::Response& response);

// The body of a 2xx reply as untyped JSON; a body that is not JSON is the `Http` error.
[[nodiscard]] std::expected<nlohmann::json, CliError> read_json_body(support::Response& response);

// The `Http` error of a 2xx body that could not be decoded.
template <support::ErrorLike E>
CliError decode_error(const E& error) {
  return CliError(support::HttpError{support::HttpError::Kind::Decode,
                                     "error decoding response body", support::as_cause(error)});
}

// The `Other` error of a refused request: "{prefix} (HTTP {status}): {body}".
CliError refused(std::string_view prefix, support::Response& response);

// "{base}/v1/namespaces/{namespace}/{rest}", the namespace one encoded segment; "", "." and ".."
// are refused as a usage error before any request.
[[nodiscard]] std::expected<std::string, CliError> namespace_url(std::string_view base,
                                                                 std::string_view namespace_,
                                                                 std::string_view rest);

}  // namespace qm::cli
