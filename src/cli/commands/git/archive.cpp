/*
 * Archives a repository by setting its status to "readonly" through the status change shared in
 * `common.cpp`.
 */
#include "cli/commands/git/archive.hpp"

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

using namespace grammar;

Command archive_command() {
  return leaf("archive", "Archive a repo so it rejects pushes but still allows reads", "Archive",
              {repo_arg()});
}

std::expected<ArchiveOptions, std::string> read_archive(Matches& matches) {
  Reader r(matches);
  ArchiveOptions v{.repo = r.required("repo")};
  return r.finish(std::move(v));
}

// The first literal is the status sent to the service, the second the word printed: for `site` the
// line is "archived site".
Outcome run_archive(CliContext& context, const ArchiveOptions& options, const Io& io) {
  return change_repo_status(context, options.repo, "readonly", "archived", io);
}

}  // namespace qm::cli::git
