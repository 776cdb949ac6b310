/*
 * Deletes the named repository and reports it. The run goes through session, credential and delete
 * request in that order, and the first failure ends it.
 */
#include "cli/commands/git/rm.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

Command rm_command() {
  Command c = leaf("rm", "Delete a repo", "Rm", {repo_arg()});
  c.alias("delete");
  return c;
}

std::expected<RmOptions, std::string> read_rm(Matches& matches) {
  Reader r(matches);
  RmOptions v{.repo = r.required("repo")};
  return r.finish(std::move(v));
}

// Asks for no confirmation before it deletes.
Outcome run_rm(CliContext& context, const RmOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  // Taken from the open session, so it has to follow the check above.
  auto credential = project_credential(*s);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto done = git_outcome(sdk::delete_repo(s->client, s->project, options.repo, *credential));
  // A failed delete leaves here, so "deleted" is printed only after success.
  if (!done) return done;
  return io.print(fmt::format("deleted {}\n", options.repo));
}

}  // namespace qm::cli::git
