/*
 * Lists a repository's refs, with two command names built from one grammar. The parsed options go
 * to run_refs, which opens a session, fetches the refs and prints them as JSON, as a table, or as
 * a short sentence when there are none.
 */
#include "cli/commands/git/ref/ls.hpp"

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

namespace {

// Both names' grammar, so that their help cannot drift apart.
Command refs_leaf(std::string name) {
  return leaf(std::move(name), "List all refs in a repo", "Refs", {repo_arg(), json_flag()});
}

}  // namespace

Command ref_ls_command() {
  return refs_leaf("ls");
}

Command refs_command() {
  return refs_leaf("refs");
}

std::expected<RefsOptions, std::string> read_refs(Matches& matches) {
  Reader r(matches);
  RefsOptions v{.repo = r.required("repo"), .json = r.flag("json")};
  return r.finish(std::move(v));
}

Outcome run_refs(CliContext& context, const RefsOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  // Made before the request goes out on this transport; its limit is read only after the reply,
  // for the table.
  const ReplyMeter meter(s->client.git_transport);
  auto reply = sdk::list_refs(s->client, s->project, options.repo);
  if (!reply) return std::unexpected(map_git_sdk_error(std::move(reply.error())));
  // Comes before the empty check, so a repository without refs still yields JSON, not the sentence
  // below.
  if (options.json) return print_json(io, support::to_ordered_json(*reply));
  if (reply->refs.empty()) return io.print("no refs found\n");
  ReplyTable table({"Ref", "OID"}, meter.limit(), "failed to list refs");
  auto rows = table.add_rows(reply->refs, [](const auto& r) {
    return std::vector<std::string>{r.name, r.oid};
  });
  // Nothing has been printed yet, so a failed row leaves no partial table behind.
  if (!rows) return std::unexpected(rows.error());
  return io.show(table.text(""));
}

}  // namespace qm::cli::git
