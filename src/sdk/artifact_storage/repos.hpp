#pragma once

// Calls on the repositories of one project: listing, creation, deletion, fork, status,
// branches, refs and the operation log. Each sends one request on the Git transport with
// the Basic credential it is given or mints itself, as noted.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/artifact_storage/client.hpp"
#include "sdk/artifact_storage/records.hpp"
#include "sdk/error.hpp"

namespace qm::sdk {

struct BasicCredential {
  std::string user;
  std::string password;
};

// GET {base}/project/{project}/repos.
[[nodiscard]] std::expected<ListReposResponse, SdkError> list_repos(
    const ArtifactStorageClient& client, std::string_view project,
    const BasicCredential& credential);
// POST {repository URL} with {"default_branch": …}.
[[nodiscard]] std::expected<void, SdkError> create_repo(const ArtifactStorageClient& client,
                                                        std::string_view project,
                                                        std::string_view repo,
                                                        std::string_view default_branch,
                                                        const BasicCredential& credential);
// DELETE {repository URL}.
[[nodiscard]] std::expected<void, SdkError> delete_repo(const ArtifactStorageClient& client,
                                                        std::string_view project,
                                                        std::string_view repo,
                                                        const BasicCredential& credential);
// POST {repository URL of repo}/fork/{base_repo}.
[[nodiscard]] std::expected<void, SdkError> fork_repo(const ArtifactStorageClient& client,
                                                      std::string_view project,
                                                      std::string_view repo,
                                                      std::string_view base_repo,
                                                      const BasicCredential& credential);

// These mint their own credential: for the repository (branches, refs, branch deletion) or
// for the project (status).
[[nodiscard]] std::expected<ListBranchesResponse, SdkError> list_branches(
    const ArtifactStorageClient& client, std::string_view project, std::string_view repo);
[[nodiscard]] std::expected<ListRefsResponse, SdkError> list_refs(
    const ArtifactStorageClient& client, std::string_view project, std::string_view repo);
[[nodiscard]] std::expected<void, SdkError> set_repo_status(const ArtifactStorageClient& client,
                                                            std::string_view project,
                                                            std::string_view repo,
                                                            std::string_view status);
[[nodiscard]] std::expected<void, SdkError> delete_branch(const ArtifactStorageClient& client,
                                                          std::string_view project,
                                                          std::string_view repo,
                                                          std::string_view branch);

// GET {repository URL}/admin/operations with an administrator's credential.
[[nodiscard]] std::expected<ListOperationsResponse, SdkError> list_operations(
    const ArtifactStorageClient& client, std::string_view project, std::string_view repo,
    const BasicCredential& credential);

}  // namespace qm::sdk
