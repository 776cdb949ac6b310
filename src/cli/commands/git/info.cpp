/*
 * Reads a repository's branches and refs in two requests and prints them with its remote URL, as
 * JSON or as a text summary. Both forms need both replies, so a failure of either request ends the
 * command before it prints a result. JSON lists each ref, while the text has the branch table and
 * just a count of refs.
 */
#include "cli/commands/git/info.hpp"

#include <fmt/format.h>

#include "cli/commands/git/branch/ls.hpp"
#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

Command info_command() {
  Command c = leaf("info", "Print repo information", "Info", {repo_arg(), json_flag()});
  c.alias("status");
  return c;
}

std::expected<InfoOptions, std::string> read_info(Matches& matches) {
  Reader r(matches);
  InfoOptions v{.repo = r.required("repo"), .json = r.flag("json")};
  return r.finish(std::move(v));
}

Outcome run_info(CliContext& context, const InfoOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  // Set up on the transport before the two requests; its limit is read only after both, when the
  // table is rendered.
  const ReplyMeter meter(s->client.git_transport);
  auto branches = sdk::list_branches(s->client, s->project, options.repo);
  if (!branches) return std::unexpected(map_git_sdk_error(std::move(branches.error())));
  auto refs = sdk::list_refs(s->client, s->project, options.repo);
  if (!refs) return std::unexpected(map_git_sdk_error(std::move(refs.error())));
  auto url = sdk::git_remote_url(s->client, s->project, options.repo);
  if (options.json) {
    // Assembled here, so its keys are sorted.
    nlohmann::json doc = nlohmann::json::object();
    // Assigned before the loop so that a repository without branches prints an empty array;
    // push_back alone would leave the key out.
    doc["branches"] = nlohmann::json::array();
    for (const auto& b : branches->branches)
      doc["branches"].push_back({{"name", b.name}, {"oid", b.oid}, {"ref_name", b.ref_name}});
    doc["refs"] = nlohmann::json::array();
    for (const auto& r : refs->refs) doc["refs"].push_back({{"name", r.name}, {"oid", r.oid}});
    doc["repo"] = options.repo;
    doc["url"] = url;
    return print_json(io, doc);
  }
  auto table = render_branch_table(branches->branches, meter.limit());
  if (!table) return std::unexpected(std::move(table.error()));
  // Nothing separates the table from "refs:" in the format, so the table text has to end its own
  // last line.
  return io.show(fmt::format("repo: {}\nurl: {}\nbranches: {}\n{}refs: {}\n", options.repo, url,
                             branches->branches.size(), *table, refs->refs.size()));
}

}  // namespace qm::cli::git
