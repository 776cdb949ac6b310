/*
 * Forks one repository of the project under a new name and prints the new remote URL. The session
 * start checks both names before a project credential is obtained and the fork request is sent.
 */
#include "cli/commands/git/fork.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

Command fork_command() {
  // The new name comes first: `qm git fork copy orig` makes copy from orig.
  return leaf("fork", "Fork a repo", "Fork",
              {repo_arg("New repo name"), required_positional("base_repo", "Base repo name")});
}

std::expected<ForkOptions, std::string> read_fork(Matches& matches) {
  Reader r(matches);
  ForkOptions v{.repo = r.required("repo"), .base_repo = r.required("base_repo")};
  return r.finish(std::move(v));
}

Outcome run_fork(CliContext& context, const ForkOptions& options, const Io& io) {
  // Names are checked in list order, so if both are bad the error concerns the new one.
  auto s = start_git_session(context, {{"repo", options.repo}, {"base repo", options.base_repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  auto credential = project_credential(*s);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto done = git_outcome(
      sdk::fork_repo(s->client, s->project, options.repo, options.base_repo, *credential));
  if (!done) return done;
  return io.print(fmt::format("forked {} from {}\n",
                              sdk::git_remote_url(s->client, s->project, options.repo),
                              options.base_repo));
}

}  // namespace qm::cli::git
