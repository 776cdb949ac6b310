/*
 * Reads a repository name and requests the status "active" for it. run_restore opens no session
 * and prints nothing itself: change_repo_status gets the context and the output, and its outcome
 * is returned unchanged.
 */
#include "cli/commands/git/restore.hpp"

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

using namespace grammar;

Command restore_command() {
  return leaf("restore", "Restore an archived repo", "Restore", {repo_arg()});
}

std::expected<RestoreOptions, std::string> read_restore(Matches& matches) {
  Reader r(matches);
  RestoreOptions v{.repo = r.required("repo")};
  return r.finish(std::move(v));
}

Outcome run_restore(CliContext& context, const RestoreOptions& options, const Io& io) {
  return change_repo_status(context, options.repo, "active", "restored", io);
}

}  // namespace qm::cli::git
