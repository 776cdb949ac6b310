/*
 * Deletes one branch of a repository, with both names required, and confirms it once the service
 * has accepted the deletion.
 */
#include "cli/commands/git/branch/rm.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

Command branch_rm_command() {
  Command c = leaf("rm", "Delete a branch in a repo", "Rm",
                   {repo_arg(), required_positional("branch", "Branch name")});
  c.alias("delete");
  return c;
}

// Both arguments are read before `finish` reports whether the reading as a whole succeeded.
std::expected<BranchRmOptions, std::string> read_branch_rm(Matches& matches) {
  Reader r(matches);
  BranchRmOptions v{.repo = r.required("repo"), .branch = r.required("branch")};
  return r.finish(std::move(v));
}

Outcome run_branch_rm(CliContext& context, const BranchRmOptions& options, const Io& io) {
  // Both names are checked before the client is built, the repository first, so an empty or "."
  // branch name ends here and no deletion is sent.
  auto s = start_git_session(context, {{"repo", options.repo}, {"branch", options.branch}});
  if (!s) return std::unexpected(std::move(s.error()));
  auto done = sdk::delete_branch(s->client, s->project, options.repo, options.branch);
  if (!done) return std::unexpected(map_git_sdk_error(std::move(done.error())));
  return io.print(fmt::format("deleted branch {} from {}\n", options.branch, options.repo));
}

}  // namespace qm::cli::git
