#pragma once

// What the `qm git` commands share: the project check, the artifact storage
// client built from the run's context, the refusal of names that would leave
// their URL path segment, the project credential of the repository commands,
// the common arguments and JSON output.

#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "sdk/artifact_storage/client.hpp"
#include "sdk/artifact_storage/repos.hpp"
#include "sdk/error.hpp"
#include "support/args.hpp"

namespace qm::cli::git {

inline constexpr std::string_view kMissingProject = "missing project ID; run `qm init`";

// The context's project, or `Auth` "missing project ID; run `qm init`".
[[nodiscard]] std::expected<std::string, CliError> require_project(const CliContext& context);

// The client of the Git service and of credential minting. The credential is
// the API key, else the personal access token ("No authentication configured"
// without either); the organization and project are forwarded only with a
// personal access token and both known.
[[nodiscard]] std::expected<sdk::ArtifactStorageClient, CliError> git_service_client(
    const CliContext& context);

// URL rules drop "." and ".." segments even when encoded, so `qm git branch rm
// r ..` would address the repository itself: such names, and empty ones, are
// refused before any request.
[[nodiscard]] std::expected<void, CliError> check_name(std::string_view what,
                                                       std::string_view name);

// What a `qm git` command needs before its first request.
struct GitSession {
  std::string project;
  sdk::ArtifactStorageClient client;
};

// The project, then each named path segment ("repo", "branch", ...), then the client, in this
// order: nothing is sent before all of them hold, and the first failure is the error.
[[nodiscard]] std::expected<GitSession, CliError> start_git_session(
    const CliContext& context,
    std::initializer_list<std::pair<const char*, std::string_view>> names);

// A credential for the whole project, which the repository commands (create, ls, rm, fork)
// send with their request.
[[nodiscard]] std::expected<sdk::BasicCredential, CliError> project_credential(
    const GitSession& session);

// The service's failure as the git commands report it.
[[nodiscard]] Outcome git_outcome(std::expected<void, sdk::SdkError> result);

// `qm git archive` and `restore`: gives REPO the status, then prints "{done} REPO".
[[nodiscard]] Outcome change_repo_status(CliContext& context, const std::string& repo,
                                         std::string_view status, std::string_view done,
                                         const Io& io);

support::args::Arg repo_arg(std::string help = "Repo name");
support::args::Arg json_flag();

}  // namespace qm::cli::git
