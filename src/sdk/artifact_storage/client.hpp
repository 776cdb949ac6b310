#pragma once

// The artifact storage client: the platform API client that mints Git credentials, the Git
// service's base URL, and a plain HTTP client for the Git service, on which every request
// carries HTTP Basic authorization from a minted credential and a fresh trace context.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "support/net/http.hpp"

namespace qm::sdk {

// The hosted Git service, used when no local or derived address applies.
inline constexpr std::string_view kDefaultGitBaseUrl = "https://git.quillmarsh.com";

struct ArtifactStorageClient {
  CloudClient api_client;
  std::string git_base_url;  // never ends in "/"
  support::HttpClient git_transport;
};

// The Git service's base for an API URL by the rule of every service beside the API
// (service_base_for_api_url, "git"), with trailing "/" removed.
std::string git_base_url_for_api(std::string_view api_url);

// `credential` is the bearer token of minting requests; `org_project` is forwarded when
// given (the caller decides: only with a personal access token and both ids known).
// `transport` carries both clients' requests; unset: curl.
[[nodiscard]] std::expected<ArtifactStorageClient, SdkError> build_artifact_storage_client(
    std::string_view api_url, std::string_view credential,
    std::optional<std::pair<std::string, std::string>> org_project,
    std::shared_ptr<const support::HttpTransport> transport = nullptr);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX".
std::string encode_path_segment(std::string_view text);

// "{base}/{project}/{repo}", both encoded: the remote that Git clients use.
std::string git_remote_url(const ArtifactStorageClient& client, std::string_view project,
                           std::string_view repo);

// "{base}/project/{project}/repos/{repo}" and, when given, "/" and the suffix as written.
std::string repo_url(const ArtifactStorageClient& client, std::string_view project,
                     std::string_view repo, std::optional<std::string_view> suffix = std::nullopt);

// A Git-service request: Basic authorization and a fresh traceparent; `trace_id` is the
// 32 hex digits of that traceparent.
struct GitRequest {
  RequestBuilder builder;
  std::string trace_id;
};

// "Basic " + Base64("{user}:{password}").
std::string basic_authorization(std::string_view user, std::string_view password);

GitRequest basic_auth_request(std::string method, std::string url, std::string_view user,
                              std::string_view password);

GitRequest repo_request(const ArtifactStorageClient& client, std::string method,
                        std::string_view project, std::string_view repo,
                        std::optional<std::string_view> suffix, std::string_view user,
                        std::string_view password);

// Builds and sends on the Git transport; a request that cannot be built or sent is `Http`.
[[nodiscard]] std::expected<support::Response, SdkError> send_git(
    const ArtifactStorageClient& client, RequestBuilder builder);

// 401 `Authentication`, 403 `Authorization` (both with the body text), 2xx passes, every
// other status `ServerError` with the body text (empty when unreadable).
[[nodiscard]] std::expected<support::Response, SdkError> check_git_status(
    support::Response response);
// `check_git_status`, then the response dropped unread.
[[nodiscard]] std::expected<void, SdkError> expect_success(support::Response response);
// An error reply's body as text for a message (its start only, invalid UTF-8 replaced);
// empty when reading fails.
std::string read_body_text(support::Response& response);
// The ServerError of a refused reply, its body kept for the commands that read a member of it.
SdkError server_error_of(support::Response& response);

}  // namespace qm::sdk
