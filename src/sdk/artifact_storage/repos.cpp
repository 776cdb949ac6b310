/*
 * Builds repository requests and sends them over the Git transport, turning every outcome into a
 * std::expected. A call first settles its credential, either the BasicCredential it is handed or
 * one from mint_git_credential, then has the request built around it and passes the builder to a
 * shared tail: get_json where a reply is decoded, send_expecting_success where only the outcome
 * counts. The first step that fails ends the call with its error, so a failed mint means the
 * repository request is not sent. No state is kept here between calls.
 */
#include "sdk/artifact_storage/repos.hpp"

#include <fmt/format.h>

#include "sdk/artifact_storage/credentials.hpp"

namespace qm::sdk {
namespace {

// Checks the status before the body is read, so an error reply comes back as its error and does
// not reach the JSON decoder. T cannot be deduced from the arguments, so callers name it.
template <typename T>
std::expected<T, SdkError> get_json(const ArtifactStorageClient& client, RequestBuilder builder) {
  auto response = send_git(client, std::move(builder));
  if (!response) return std::unexpected(std::move(response.error()));
  auto checked = check_git_status(std::move(*response));
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The status has been accepted by now, yet reading the body can still fail; that failure is
  // turned into an SdkError like the others.
  auto body = checked->bytes();
  if (!body) return std::unexpected(SdkError(std::move(body.error())));
  return decode_json_response<T>(*body);
}

// The tail for calls without a result value: a failed send is returned as it came, otherwise
// expect_success alone decides from the response.
std::expected<void, SdkError> send_expecting_success(const ArtifactStorageClient& client,
                                                     RequestBuilder builder) {
  auto response = send_git(client, std::move(builder));
  if (!response) return std::unexpected(std::move(response.error()));
  return expect_success(std::move(*response));
}

// Asks for a credential bound to this one repository before the GET is built. The suffix goes to
// repo_request as given, which suits the literals "branches" and "refs"; a suffix holding a
// caller's value needs encode_path_segment first, as in delete_branch.
template <typename T>
std::expected<T, SdkError> get_with_repo_credential(const ArtifactStorageClient& client,
                                                    std::string_view project, std::string_view repo,
                                                    std::string_view suffix) {
  auto credential = mint_git_credential(client, repo);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto request = repo_request(client, "GET", project, repo, suffix, credential->gitUsername,
                              credential->token);
  return get_json<T>(client, std::move(request.builder));
}

}  // namespace

// Addresses the project and not a repository, so the URL is put together here from git_base_url
// instead of by repo_request.
std::expected<ListReposResponse, SdkError> list_repos(const ArtifactStorageClient& client,
                                                      std::string_view project,
                                                      const BasicCredential& credential) {
  auto url = fmt::format("{}/project/{}/repos", client.git_base_url, encode_path_segment(project));
  auto request = basic_auth_request("GET", std::move(url), credential.user, credential.password);
  return get_json<ListReposResponse>(client, std::move(request.builder));
}

// The new repository's name travels in the URL, with nullopt in place of a suffix, and the body
// carries only the default branch.
std::expected<void, SdkError> create_repo(const ArtifactStorageClient& client,
                                          std::string_view project, std::string_view repo,
                                          std::string_view default_branch,
                                          const BasicCredential& credential) {
  auto request = repo_request(client, "POST", project, repo, std::nullopt, credential.user,
                              credential.password);
  auto body = nlohmann::ordered_json::object();
  body["default_branch"] = std::string(default_branch);
  // With default_branch "main" the body is {"default_branch":"main"}. json() also adds the
  // Content-Type unless the builder already has one.
  request.builder.json(body);
  return send_expecting_success(client, std::move(request.builder));
}

std::expected<void, SdkError> delete_repo(const ArtifactStorageClient& client,
                                          std::string_view project, std::string_view repo,
                                          const BasicCredential& credential) {
  auto request = repo_request(client, "DELETE", project, repo, std::nullopt, credential.user,
                              credential.password);
  return send_expecting_success(client, std::move(request.builder));
}

// repo selects the repository URL and base_repo becomes the last path segment, so repo "b" with
// base_repo "a" posts to b's URL followed by fork/a. Both are string_views, so the compiler will
// not catch a swap.
std::expected<void, SdkError> fork_repo(const ArtifactStorageClient& client,
                                        std::string_view project, std::string_view repo,
                                        std::string_view base_repo,
                                        const BasicCredential& credential) {
  auto suffix = fmt::format("fork/{}", encode_path_segment(base_repo));
  auto request =
      repo_request(client, "POST", project, repo, suffix, credential.user, credential.password);
  return send_expecting_success(client, std::move(request.builder));
}

std::expected<ListBranchesResponse, SdkError> list_branches(const ArtifactStorageClient& client,
                                                            std::string_view project,
                                                            std::string_view repo) {
  return get_with_repo_credential<ListBranchesResponse>(client, project, repo, "branches");
}

std::expected<ListRefsResponse, SdkError> list_refs(const ArtifactStorageClient& client,
                                                    std::string_view project,
                                                    std::string_view repo) {
  return get_with_repo_credential<ListRefsResponse>(client, project, repo, "refs");
}

std::expected<void, SdkError> set_repo_status(const ArtifactStorageClient& client,
                                              std::string_view project, std::string_view repo,
                                              std::string_view status) {
  // nullopt stands where the branch and ref calls pass repo: the credential is not tied to one
  // repository.
  auto credential = mint_git_credential(client, std::nullopt);
  if (!credential) return std::unexpected(std::move(credential.error()));
  // The status is a query parameter inside the suffix: "ready" gives status?status=ready. A
  // RequestBuilder constructed from a URL with this suffix counts the query as started, so a
  // further query() call would join with "&".
  auto suffix = fmt::format("status?status={}", encode_path_segment(status));
  auto request = repo_request(client, "PUT", project, repo, suffix, credential->gitUsername,
                              credential->token);
  return send_expecting_success(client, std::move(request.builder));
}

std::expected<void, SdkError> delete_branch(const ArtifactStorageClient& client,
                                            std::string_view project, std::string_view repo,
                                            std::string_view branch) {
  auto credential = mint_git_credential(client, repo);
  if (!credential) return std::unexpected(std::move(credential.error()));
  // Branch names may hold slashes. Encoded as one segment, feature/x stays a single part after
  // branches/ instead of naming a deeper path.
  auto suffix = fmt::format("branches/{}", encode_path_segment(branch));
  auto request = repo_request(client, "DELETE", project, repo, suffix, credential->gitUsername,
                              credential->token);
  return send_expecting_success(client, std::move(request.builder));
}

// Runs the same steps as get_json, written out because this reply goes to decode_operation_log and
// not to the generic decoder. A change to the order of checks in get_json has to be made here as
// well.
std::expected<ListOperationsResponse, SdkError> list_operations(const ArtifactStorageClient& client,
                                                                std::string_view project,
                                                                std::string_view repo,
                                                                const BasicCredential& credential) {
  auto request = repo_request(client, "GET", project, repo, "admin/operations", credential.user,
                              credential.password);
  auto response = send_git(client, std::move(request.builder));
  if (!response) return std::unexpected(std::move(response.error()));
  auto checked = check_git_status(std::move(*response));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto body = checked->bytes();
  if (!body) return std::unexpected(SdkError(std::move(body.error())));
  return decode_operation_log(*body);
}

}  // namespace qm::sdk
