#include "cli/commands/git/repo.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/artifact_storage/repos.hpp"

namespace qm::cli::git {

using namespace grammar;

namespace {

std::expected<sdk::BasicCredential, CliError> project_credential(const GitSession& s) {
  auto credential = sdk::mint_git_credential(s.client, std::nullopt);
  if (!credential) return std::unexpected(map_git_sdk_error(std::move(credential.error())));
  return sdk::BasicCredential{credential->gitUsername, credential->token};
}

Outcome mapped(std::expected<void, sdk::SdkError> r) {
  if (!r) return std::unexpected(map_git_sdk_error(std::move(r.error())));
  return {};
}

}  // namespace

// ---- create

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
  auto made = mapped(
      sdk::create_repo(s->client, s->project, options.repo, options.default_branch, *credential));
  if (!made) return made;
  auto url = sdk::git_remote_url(s->client, s->project, options.repo);
  if (options.json) {
    nlohmann::ordered_json doc;
    doc["repo"] = options.repo;
    doc["url"] = url;
    return print_json(io, doc);
  }
  return io.print(fmt::format("created {}\n", url));
}

// ---- ls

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
  if (!rows) return std::unexpected(rows.error());
  return io.show(table.text(fmt::format("{} repos\n", reply->repos.size())));
}

// ---- rm

Command rm_command() {
  Command c = leaf("rm", "Delete a repo", "Rm", {repo_arg()});
  c.alias("delete");
  return c;
}

std::expected<RmOptions, std::string> read_rm(Matches& matches) {
  Reader r(matches);
  RmOptions v{.repo = r.required("repo")};
  return r.finish(std::move(v));
}

Outcome run_rm(CliContext& context, const RmOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  auto credential = project_credential(*s);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto done = mapped(sdk::delete_repo(s->client, s->project, options.repo, *credential));
  if (!done) return done;
  return io.print(fmt::format("deleted {}\n", options.repo));
}

// ---- fork

Command fork_command() {
  return leaf("fork", "Fork a repo", "Fork",
              {repo_arg("New repo name"), required_positional("base_repo", "Base repo name")});
}

std::expected<ForkOptions, std::string> read_fork(Matches& matches) {
  Reader r(matches);
  ForkOptions v{.repo = r.required("repo"), .base_repo = r.required("base_repo")};
  return r.finish(std::move(v));
}

Outcome run_fork(CliContext& context, const ForkOptions& options, const Io& io) {
  auto s = start_git_session(context, {{"repo", options.repo}, {"base repo", options.base_repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  auto credential = project_credential(*s);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto done =
      mapped(sdk::fork_repo(s->client, s->project, options.repo, options.base_repo, *credential));
  if (!done) return done;
  return io.print(fmt::format("forked {} from {}\n",
                              sdk::git_remote_url(s->client, s->project, options.repo),
                              options.base_repo));
}

// ---- archive, restore

namespace {

Outcome set_status(CliContext& context, const std::string& repo, std::string_view status,
                   std::string_view done, const Io& io) {
  auto s = start_git_session(context, {{"repo", repo}});
  if (!s) return std::unexpected(std::move(s.error()));
  auto r = mapped(sdk::set_repo_status(s->client, s->project, repo, status));
  if (!r) return r;
  return io.print(fmt::format("{} {}\n", done, repo));
}

}  // namespace

Command archive_command() {
  return leaf("archive", "Archive a repo so it rejects pushes but still allows reads", "Archive",
              {repo_arg()});
}

std::expected<ArchiveOptions, std::string> read_archive(Matches& matches) {
  Reader r(matches);
  ArchiveOptions v{.repo = r.required("repo")};
  return r.finish(std::move(v));
}

Outcome run_archive(CliContext& context, const ArchiveOptions& options, const Io& io) {
  return set_status(context, options.repo, "readonly", "archived", io);
}

Command restore_command() {
  return leaf("restore", "Restore an archived repo", "Restore", {repo_arg()});
}

std::expected<RestoreOptions, std::string> read_restore(Matches& matches) {
  Reader r(matches);
  RestoreOptions v{.repo = r.required("repo")};
  return r.finish(std::move(v));
}

Outcome run_restore(CliContext& context, const RestoreOptions& options, const Io& io) {
  return set_status(context, options.repo, "active", "restored", io);
}

}  // namespace qm::cli::git
