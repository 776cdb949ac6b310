/*
 * Fetches a repository's operation log and prints it as JSON or as a table. The names `op ls` and
 * `ops` share one grammar, reader and run function and differ only in the name passed to ops_leaf.
 * Where create, ls and fork obtain a project credential, this command sends the username and token
 * the user supplied.
 */
#include "cli/commands/git/op/ls.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

namespace {

// Both names' grammar, so that their help cannot drift apart.
Command ops_leaf(std::string name) {
  return leaf(std::move(name), "List operation history using an admin-capable Git credential",
              "Ops",
              {repo_arg(),
               std::move(option("git_username", "git-username",
                                "Git username for the admin-capable credential")
                             .default_value("t")),
               std::move(option("git_token", "git-token",
                                "Git token/password for the admin-capable credential")
                             .env("QUILLMARSH_GIT_TOKEN")
                             .hide_env_values()
                             .required()),
               json_flag()});
}

}  // namespace

Command op_ls_command() {
  return ops_leaf("ls");
}

Command ops_command() {
  return ops_leaf("ops");
}

// The fields are read without checks in between; finish settles whether the result is the options
// or an error text. The username has a default in the grammar, so it may be left off the command
// line.
std::expected<OpsOptions, std::string> read_ops(Matches& matches) {
  Reader r(matches);
  OpsOptions v{.repo = r.required("repo"),
               .git_username = r.required("git_username"),
               .git_token = r.required("git_token"),
               .json = r.flag("json")};
  return r.finish(std::move(v));
}

Outcome run_ops(CliContext& context, const OpsOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  const ReplyMeter meter(s->client.git_transport);
  auto log = sdk::list_operations(s->client, s->project, options.repo,
                                  {options.git_username, options.git_token});
  if (!log) return std::unexpected(map_git_sdk_error(std::move(log.error())));
  // Comes before the empty test, so an empty log is still encoded as JSON.
  if (options.json) return print_json(io, sdk::encode_operation_log(*log));
  if (log->operations.empty()) return io.print("no operations found\n");
  ReplyTable table({"Op ID", "Kind", "Actor", "Refs", "Time"}, meter.limit(),
                   "failed to list operations");
  auto rows = table.add_rows(log->operations, [](const auto& op) {
    // The table gives the number of refs, not their names: an operation with three refs shows 3.
    // The time is the plain number in at_secs, with no date formatting.
    return std::vector<std::string>{op.op_id, op.kind, op.actor, std::to_string(op.refs.size()),
                                    std::to_string(op.at_secs)};
  });
  if (!rows) return std::unexpected(rows.error());
  return io.show(table.text(""));
}

}  // namespace qm::cli::git
