/*
 * Creates an empty repository in the project and prints its remote URL, as text or JSON. The
 * shared session start checks the repo name first, then a project credential is obtained and sent
 * with the create request. The URL is computed from the client, project and name once the request
 * has succeeded.
 */
#include "cli/commands/git/create.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

Command create_command() {
  return leaf(
      "create", "Create an empty repo", "Create",
      {repo_arg(),
       std::move(
           option("default_branch", "default-branch", "Default branch name").default_value("main")),
       json_flag()});
}

std::expected<CreateOptions, std::string> read_create(Matches& matches) {
  Reader r(matches);
  // The grammar gives default_branch the value `main`, so reading it as required succeeds without
  // the flag.
  CreateOptions v{.repo = r.required("repo"),
                  .default_branch = r.required("default_branch"),
                  .json = r.flag("json")};
  return r.finish(std::move(v));
}

Outcome run_create(CliContext& context, const CreateOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  auto credential = project_credential(*s);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto made = git_outcome(
      sdk::create_repo(s->client, s->project, options.repo, options.default_branch, *credential));
  if (!made) return made;
  auto url = sdk::git_remote_url(s->client, s->project, options.repo);
  if (options.json) {
    // An ordered document keeps insertion order, so these assignments fix the order of the printed
    // keys.
    nlohmann::ordered_json doc;
    doc["repo"] = options.repo;
    doc["url"] = url;
    return print_json(io, doc);
  }
  return io.print(fmt::format("created {}\n", url));
}

}  // namespace qm::cli::git
