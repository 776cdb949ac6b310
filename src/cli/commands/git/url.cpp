/*
 * Prints the Git remote URL of a named repository. run_url prints what remote_url_for_repo builds
 * from the service client, the context's project and the repository name, and the first of these
 * steps to fail supplies the error.
 */
#include "cli/commands/git/url.hpp"

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

using namespace grammar;

Command url_command() {
  return leaf("url", "Print the Git remote URL for a repo", "Url", {repo_arg()});
}

std::expected<UrlOptions, std::string> read_url(Matches& matches) {
  Reader r(matches);
  UrlOptions v{.repo = r.required("repo")};
  return r.finish(std::move(v));
}

std::expected<std::string, CliError> remote_url_for_repo(const CliContext& context,
                                                         std::string_view repo) {
  auto client = git_service_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto project = require_project(context);
  if (!project) return std::unexpected(std::move(project.error()));
  // Checked last, so a bad name is reported only when client and project are settled, and always
  // before it becomes part of a URL.
  if (auto ok = check_name("repo", repo); !ok) return std::unexpected(ok.error());
  return sdk::git_remote_url(*client, *project, repo);
}

Outcome run_url(CliContext& context, const UrlOptions& options, const Io& io) {
  auto url = remote_url_for_repo(context, options.repo);
  if (!url) return std::unexpected(std::move(url.error()));
  return io.print(*url + "\n");
}

}  // namespace qm::cli::git
