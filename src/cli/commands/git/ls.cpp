/*
 * Lists the project's repositories as JSON or as a table with a count. The request carries a
 * project credential, so the session and then the credential must be had before the list call.
 * JSON is chosen before the empty test, so a project without repositories still yields a document
 * instead of the "no repos found" text.
 */
#include "cli/commands/git/ls.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

Command ls_command() {
  Command c = leaf("ls", "List repos in the current project", "Ls", {json_flag()});
  c.alias("list");
  return c;
}

std::expected<LsOptions, std::string> read_ls(Matches& matches) {
  Reader r(matches);
  return r.finish(LsOptions{.json = r.flag("json")});
}

Outcome run_ls(CliContext& context, const LsOptions& options, const Io& io) {
  // No repository is named here, so there is no path segment to check; the project and client are
  // still required.
  auto s = start_git_session(context, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto credential = project_credential(*s);
  if (!credential) return std::unexpected(std::move(credential.error()));
  const ReplyMeter meter(s->client.git_transport);
  auto reply = sdk::list_repos(s->client, s->project, *credential);
  if (!reply) return std::unexpected(map_git_sdk_error(std::move(reply.error())));
  if (options.json) return print_json(io, support::to_ordered_json(*reply));
  if (reply->repos.empty()) return io.print("no repos found\n");
  ReplyTable table({"Name", "Default Branch", "Status"}, meter.limit(), "failed to list repos");
  auto rows = table.add_rows(reply->repos, [](const auto& repo) {
    return std::vector<std::string>{repo.name, repo.default_branch, repo.status};
  });
  // Text is taken from the table only after the rows were added, so a failure prints no partial
  // list.
  if (!rows) return std::unexpected(rows.error());
  return io.show(table.text(fmt::format("{} repos\n", reply->repos.size())));
}

}  // namespace qm::cli::git
