/*
 * Holds the steps the Git commands share: checking the project and names, choosing a credential,
 * building the client and mapping SDK errors. A command normally starts with a session, which
 * bundles a checked project with a ready client. Bad input is thus refused before any request
 * about a repository is made.
 */
#include "cli/commands/git/common.hpp"

#include <fmt/format.h>

#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "sdk/artifact_storage/credentials.hpp"
#include "support/text/percent.hpp"

namespace qm::cli::git {

std::expected<std::string, CliError> require_project(const CliContext& context) {
  // A missing project is an authentication error, while a malformed one is a usage error from
  // `check_name`.
  if (!context.project) return std::unexpected(CliError::auth(std::string(kMissingProject)));
  if (auto ok = check_name("project", *context.project); !ok) return std::unexpected(ok.error());
  return *context.project;
}

std::expected<sdk::ArtifactStorageClient, CliError> git_service_client(const CliContext& context) {
  // An API key wins over a personal access token when both are set.
  const std::optional<std::string>& credential =
      context.api_key ? context.api_key : context.personal_access_token;
  if (!credential) return std::unexpected(CliError::auth("No authentication configured"));
  std::optional<std::pair<std::string, std::string>> forwarded;
  // The organization and project are forwarded only with a personal access token, and only as a
  // pair; if either is unset, neither is sent.
  if (!context.api_key && context.organization && context.project) {
    forwarded.emplace(*context.organization, *context.project);
  }
  auto client = sdk::build_artifact_storage_client(context.api_url, *credential, forwarded,
                                                   context.http_transport);
  if (!client) return std::unexpected(CliError(std::move(client.error())));
  return std::move(*client);
}

// Only the verdict of `path_segment` is used and its value is dropped. Any refusal other than an
// empty name is reported as '.' or '..'.
std::expected<void, CliError> check_name(std::string_view what, std::string_view name) {
  auto segment = support::path_segment(name);
  if (segment) return {};
  if (segment.error() == support::SegmentRefusal::Empty)
    return std::unexpected(CliError::usage(fmt::format("{} name must not be empty", what)));
  return std::unexpected(CliError::usage(fmt::format("{} name must not be '.' or '..'", what)));
}

std::expected<GitSession, CliError> start_git_session(
    const CliContext& context,
    std::initializer_list<std::pair<const char*, std::string_view>> names) {
  auto project = require_project(context);
  if (!project) return std::unexpected(std::move(project.error()));
  // The first bad name in list order decides the message: an empty repo with branch ".." reports
  // the repo. The views need to stay valid only during this call.
  for (const auto& [what, name] : names)
    if (auto ok = check_name(what, name); !ok) return std::unexpected(ok.error());
  auto client = git_service_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  return GitSession{std::move(*project), std::move(*client)};
}

std::expected<sdk::BasicCredential, CliError> project_credential(const GitSession& session) {
  // `std::nullopt` stands where `run_clone` passes a repository name, so this credential is not
  // requested for one particular repository.
  auto credential = sdk::mint_git_credential(session.client, std::nullopt);
  if (!credential) return std::unexpected(map_git_sdk_error(std::move(credential.error())));
  return sdk::BasicCredential{credential->gitUsername, credential->token};
}

Outcome git_outcome(std::expected<void, sdk::SdkError> result) {
  if (!result) return std::unexpected(map_git_sdk_error(std::move(result.error())));
  return {};
}

Outcome change_repo_status(CliContext& context, const std::string& repo, std::string_view status,
                           std::string_view done, const Io& io) {
  auto s = start_git_session(context, {{"repo", repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  // Wrapping the result maps the SDK error at once, so a failure returns here and the word in
  // `done` is printed only after the status was set.
  auto r = git_outcome(sdk::set_repo_status(s->client, s->project, repo, status));
  if (!r) return r;
  return io.print(fmt::format("{} {}\n", done, repo));
}

support::args::Arg repo_arg(std::string help) {
  return grammar::required_positional("repo", std::move(help));
}

support::args::Arg json_flag() {
  return grammar::flag("json", "json", "Output JSON");
}

}  // namespace qm::cli::git
