/*
 * Lists the branches of one repository as JSON or as a table of names and object ids. The session
 * checks the project and the repository name before the listing is requested. The table renderer
 * takes plain records and a limit, so it can serve another command too.
 */
#include "cli/commands/git/branch/ls.hpp"

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

std::expected<std::string, CliError> render_branch_table(const std::vector<sdk::Branch>& branches,
                                                         std::size_t limit) {
  // Returns before a table is built, so an empty list gives the sentence without headers.
  if (branches.empty()) return "no branches found\n";
  ReplyTable table({"Branch", "OID"}, limit, "failed to list branches");
  auto rows = table.add_rows(branches, [](const sdk::Branch& b) {
    return std::vector<std::string>{b.name, b.oid};
  });
  if (!rows) return std::unexpected(rows.error());
  // The empty text means no count line follows the rows.
  return table.text("");
}

Command branch_ls_command() {
  Command c = leaf("ls", "List branches in a repo", "Ls", {repo_arg(), json_flag()});
  c.alias("list");
  return c;
}

std::expected<BranchLsOptions, std::string> read_branch_ls(Matches& matches) {
  Reader r(matches);
  BranchLsOptions v{.repo = r.required("repo"), .json = r.flag("json")};
  return r.finish(std::move(v));
}

Outcome run_branch_ls(CliContext& context, const BranchLsOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  // Attached to the Git transport, the one this listing is metered on, before the request is made;
  // the limit is read after it.
  const ReplyMeter meter(s->client.git_transport);
  auto reply = sdk::list_branches(s->client, s->project, options.repo);
  if (!reply) return std::unexpected(map_git_sdk_error(std::move(reply.error())));
  // JSON prints the whole reply, not just its branches, and skips the row limit.
  if (options.json) return print_json(io, support::to_ordered_json(*reply));
  auto text = render_branch_table(reply->branches, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

}  // namespace qm::cli::git
