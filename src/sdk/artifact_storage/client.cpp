/*
 * Builds the pair of HTTP clients used for artifact storage, and the URLs, requests and error
 * mapping for talking to the Git service. The bearer token goes into the platform client alone;
 * the Git client is built without a credential, so each request must bring its own Basic
 * authorization. A call usually runs from `repo_request` through `send_git` to `check_git_status`,
 * which turns a refusing status into an error.
 */
#include "sdk/artifact_storage/client.hpp"

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk {

std::string git_base_url_for_api(std::string_view api_url) {
  // All trailing slashes are removed, since the URL builders below add their own: "base//" becomes
  // "base".
  std::string base = service_base_for_api_url(api_url, "git", kDefaultGitBaseUrl);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::expected<ArtifactStorageClient, SdkError> build_artifact_storage_client(
    std::string_view api_url, std::string_view credential,
    std::optional<std::pair<std::string, std::string>> org_project,
    std::shared_ptr<const support::HttpTransport> transport) {
  CloudClientConfig config;
  config.base_url = std::string(api_url);
  config = set_bearer_token(std::move(config), credential);
  if (org_project) {
    config =
        set_organization_and_project(std::move(config), org_project->first, org_project->second);
  }
  // Copied, not moved, because the Git client's options below take the same transport.
  config.transport = transport;
  auto api = build_cloud_client(std::move(config));
  if (!api) return std::unexpected(std::move(api.error()));
  // Derived from the base URL that the built client holds, not from the argument, and read before
  // `api` is moved into the result.
  std::string base = git_base_url_for_api(api->base_url);

  support::ClientOptions options;
  options.default_headers.append("User-Agent", default_user_agent());
  options.transport = std::move(transport);
  auto git = support::HttpClient::build(std::move(options));
  if (!git) return std::unexpected(SdkError(std::move(git.error())));
  return ArtifactStorageClient{std::move(*api), std::move(base), std::move(*git)};
}

std::string encode_path_segment(std::string_view text) {
  return support::encode_path_segment(text);
}

std::string git_remote_url(const ArtifactStorageClient& client, std::string_view project,
                           std::string_view repo) {
  // Encoding keeps each name a single segment: the slash in a project called "a/b" is escaped and
  // does not split the path.
  return fmt::format("{}/{}/{}", client.git_base_url, encode_path_segment(project),
                     encode_path_segment(repo));
}

std::string repo_url(const ArtifactStorageClient& client, std::string_view project,
                     std::string_view repo, std::optional<std::string_view> suffix) {
  auto url = fmt::format("{}/project/{}/repos/{}", client.git_base_url,
                         encode_path_segment(project), encode_path_segment(repo));
  // The suffix is not encoded, so it may span several segments; a caller must encode any part that
  // needs it.
  if (suffix) url = fmt::format("{}/{}", url, *suffix);
  return url;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  // The receiver splits at the first colon, so a user name must not contain one, while a password
  // may.
  return "Basic " + support::base64_encode(fmt::format("{}:{}", user, password));
}

GitRequest basic_auth_request(std::string method, std::string url, std::string_view user,
                              std::string_view password) {
  RequestBuilder builder(std::move(method), std::move(url), {});
  builder.header("Authorization", basic_authorization(user, password));
  // The id returned belongs to the same trace context as the header, so the caller still has it
  // after the builder is consumed.
  auto tp = new_traceparent();
  builder.header("traceparent", tp.value);
  return GitRequest{std::move(builder), std::move(tp.trace_id)};
}

GitRequest repo_request(const ArtifactStorageClient& client, std::string method,
                        std::string_view project, std::string_view repo,
                        std::optional<std::string_view> suffix, std::string_view user,
                        std::string_view password) {
  return basic_auth_request(std::move(method), repo_url(client, project, repo, suffix), user,
                            password);
}

std::expected<support::Response, SdkError> send_git(const ArtifactStorageClient& client,
                                                    RequestBuilder builder) {
  auto request = std::move(builder).build();
  if (!request) return std::unexpected(SdkError(std::move(request.error())));
  // The status is not looked at here; a caller that wants refusals as errors passes the reply to
  // `check_git_status`.
  auto response = client.git_transport.send(std::move(*request));
  if (!response) return std::unexpected(SdkError(std::move(response.error())));
  return std::move(*response);
}

std::string read_body_text(support::Response& response) {
  auto text = response.error_text();
  // A failed read becomes empty text, so it does not displace the status error being built.
  return text ? std::move(*text) : std::string();
}

SdkError server_error_of(support::Response& response) {
  auto body = response.error_body();
  if (!body) return SdkError::server_error(response.status(), std::string());
  return SdkError::server_error(response.status(), std::move(*body));
}

std::expected<support::Response, SdkError> check_git_status(support::Response response) {
  auto status = response.status();
  // These two statuses are tested before the range because they have error kinds of their own. Of
  // the rest, 299 passes and 300 is already a ServerError, so a redirect status that gets this far
  // counts as a failure.
  if (status == 401) return std::unexpected(SdkError::authentication(read_body_text(response)));
  if (status == 403) return std::unexpected(SdkError::authorization(read_body_text(response)));
  if (status >= 200 && status <= 299) return response;
  return std::unexpected(server_error_of(response));
}

std::expected<void, SdkError> expect_success(support::Response response) {
  auto checked = check_git_status(std::move(response));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace qm::sdk
