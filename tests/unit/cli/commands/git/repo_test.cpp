// The repository commands driven through their handlers on the in-process transport: the
// credential minted for the whole project, the Git service's requests with it, the output.

#include <gtest/gtest.h>

#include "cli/commands/git/archive.hpp"
#include "cli/commands/git/branch/rm.hpp"
#include "cli/commands/git/create.hpp"
#include "cli/commands/git/fork.hpp"
#include "cli/commands/git/ls.hpp"
#include "cli/commands/git/ref/ls.hpp"
#include "cli/commands/git/restore.hpp"
#include "cli/commands/git/rm.hpp"
#include "unit/cli/commands/git/git_handler_test.hpp"

namespace {

using json = nlohmann::json;
using qm::test::GitHandlerTest;
using qm::test::json_reply;
using qm::test::kMint;
using qm::test::kRepos;
using qm::test::Reply;
using qm::test::status_reply;
using qm::test::text_reply;
namespace git = qm::cli::git;

using GitRepoTest = GitHandlerTest;

using ojson = nlohmann::ordered_json;

// Builds one repository as the service would describe it, then the tests below use such records as
// replies to listing, creating and forking, and to work out the expected listing JSON. Each test
// queues a credential and a reply for every command it expects to reach the service, runs the
// handlers, and checks output, exit status and the recorded requests. The last test queues
// nothing, since its commands must stop before sending. The keys are ordered and not alphabetical,
// so a listing that sorted them would be noticed.
ojson repo(std::string name, std::string branch = "main", std::string status = "active") {
  return {{"name", name},
          {"full_name", "proj-1/" + name},
          {"default_branch", branch},
          {"status", status}};
}

TEST_F(GitRepoTest, LsAsTableJsonAndEmpty) {
  // One credential for each of the four runs below.
  mint(4);
  // Both replies share a route and are used in the order queued: the first two runs see no
  // repositories, the last two see two. Moving a run changes which listing it gets.
  http->on("GET", kRepos, json_reply({{"project", "proj-1"}, {"repos", json::array()}}), 2);
  http->on("GET", kRepos,
           json_reply(ojson({{"project", "proj-1"},
                             {"repos", {repo("demo"), repo("other", "dev", "readonly")}}})),
           2);
  auto empty = run(git::run_ls, git::LsOptions{});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no repos found\n");
  // JSON output keeps the project and an empty array, so a script can parse it without a special
  // case for no repositories.
  auto empty_json = run(git::run_ls, git::LsOptions{.json = true});
  EXPECT_EQ(empty_json.out, "{\n  \"project\": \"proj-1\",\n  \"repos\": []\n}\n");
  auto two = run(git::run_ls, git::LsOptions{});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.err, "");
  // The closing count belongs to the table alone; the JSON form below ends with the document and a
  // newline.
  EXPECT_EQ(two.out,
            "┌───────┬────────────────┬──────────┐\n"
            "│ Name  ┆ Default Branch ┆ Status   │\n"
            "╞═══════╪════════════════╪══════════╡\n"
            "│ demo  ┆ main           ┆ active   │\n"
            "│ other ┆ dev            ┆ readonly │\n"
            "└───────┴────────────────┴──────────┘\n"
            "2 repos\n");
  auto two_json = run(git::run_ls, git::LsOptions{.json = true});
  EXPECT_EQ(two_json.err, "");
  // In the reply's order, indented by two.
  EXPECT_EQ(two_json.out, ojson({{"project", "proj-1"},
                                 {"repos", {repo("demo"), repo("other", "dev", "readonly")}}})
                                  .dump(2) +
                              "\n");
  // A project-wide credential is asked for with an empty object, where the commands on branches
  // and refs name a repository in the body.
  expect_mints("{}");
  for (const auto& listing : http->requests_to("GET", kRepos)) expect_git_request(listing);
}

// A successful reply lacking "repos" is an error, not an empty listing, and JSON mode does not
// simply pass the reply through. Only the part of the message naming the field is checked, so the
// wording around it may change.
TEST_F(GitRepoTest, AListingWithoutReposNamesTheField) {
  mint();
  http->on("GET", kRepos, json_reply({{"project", "proj-1"}}));
  auto r = run(git::run_ls, git::LsOptions{.json = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("missing field `repos`"), std::string::npos) << r.err;
}

TEST_F(GitRepoTest, CreateForkArchiveRestoreDelete) {
  // One credential for each of the six commands: two creations, a fork, an archive, a restore and
  // a deletion.
  mint(6);
  http->on("POST", "/project/proj-1/repos/demo", json_reply(repo("demo"), 201));
  // The space in "dev repo" must reach the service as %20 in the path.
  http->on("POST", "/project/proj-1/repos/dev%20repo", json_reply(repo("dev repo"), 201));
  // The new repository comes first in the path and the one it is forked from last: "copy" is made
  // from "demo".
  http->on("POST", "/project/proj-1/repos/copy/fork/demo", json_reply(repo("copy"), 201));
  // Archiving and restoring share this route and differ only in the query, so one reply queued
  // twice serves both.
  http->on("PUT", "/project/proj-1/repos/dev%20repo/status", status_reply(204), 2);
  http->on("DELETE", "/project/proj-1/repos/copy", status_reply(204));

  auto created = run(git::run_create, git::CreateOptions{.repo = "demo"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created http://git.test/proj-1/demo\n");
  // The branch is sent even when the option is left out, as "main".
  EXPECT_EQ(http->requests_to("POST", "/project/proj-1/repos/demo").at(0).json(),
            json({{"default_branch", "main"}}));

  auto dev = run(git::run_create,
                 git::CreateOptions{.repo = "dev repo", .default_branch = "trunk", .json = true});
  EXPECT_EQ(dev.status, 0) << dev.err;
  // "repo" keeps the name as typed, while "url" has it encoded so that it can be used as it is.
  EXPECT_EQ(dev.out,
            "{\n  \"repo\": \"dev repo\",\n  \"url\": \"http://git.test/proj-1/dev%20repo\"\n}\n");
  EXPECT_EQ(http->requests_to("POST", "/project/proj-1/repos/dev%20repo").at(0).json(),
            json({{"default_branch", "trunk"}}));

  auto forked = run(git::run_fork, git::ForkOptions{.repo = "copy", .base_repo = "demo"});
  EXPECT_EQ(forked.out, "forked http://git.test/proj-1/copy from demo\n");
  auto archived = run(git::run_archive, git::ArchiveOptions{.repo = "dev repo"});
  EXPECT_EQ(archived.out, "archived dev repo\n");
  auto restored = run(git::run_restore, git::RestoreOptions{.repo = "dev repo"});
  EXPECT_EQ(restored.out, "restored dev repo\n");
  auto statuses = http->requests_to("PUT", "/project/proj-1/repos/dev%20repo/status");
  // Stops the test here if a request is missing, as the indexing below would otherwise read past
  // the end. Requests are recorded in the order sent: the archive is first, the restore second.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].query, "status=readonly");
  EXPECT_EQ(statuses[1].query, "status=active");
  auto deleted = run(git::run_rm, git::RmOptions{.repo = "copy"});
  EXPECT_EQ(deleted.out, "deleted copy\n");
  for (const auto& r : {created, dev, forked, archived, restored, deleted}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  expect_mints("{}");
  for (const auto& r : http->requests()) {
    if (r.path != kMint) expect_git_request(r);
  }
}

TEST_F(GitRepoTest, ServiceRefusalsInItsOwnWords) {
  // A refusal in the service's JSON form, whose "message" is what the user should see.
  auto message = [](std::string text, std::uint16_t status) {
    return json_reply({{"message", std::move(text)}}, status);
  };
  // For 401 and 403 the user gets these fixed hints and the reply's own text is dropped: "who are
  // you" and "no" do not appear in the expected errors.
  const std::string auth_failed =
      "authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.";
  const std::string denied =
      "permission denied. set QUILLMARSH_API_KEY with required permissions, or run 'qm init'.";
  // The options types differ between commands, so each run is wrapped in a function that takes the
  // fixture, which lets one loop drive them all.
  struct Case {
    std::string method, path;
    Reply reply;
    std::function<qm::test::HandlerRun(GitRepoTest&)> command;
    std::string error;
  };
  // The 404 and 409 rows show the reply's message, or its whole body where that is plain text; the
  // 500 row shows the status line followed by the body. Errors are listed without the "Error: "
  // prefix, which the loop adds.
  const std::vector<Case> cases = {
      {"POST", "/project/proj-1/repos/demo", message("repo demo already exists", 409),
       [](GitRepoTest& t) { return t.run(git::run_create, git::CreateOptions{.repo = "demo"}); },
       "repo demo already exists"},
      {"POST", "/project/proj-1/repos/x", text_reply("plain refusal", 409),
       [](GitRepoTest& t) { return t.run(git::run_create, git::CreateOptions{.repo = "x"}); },
       "plain refusal"},
      {"DELETE", "/project/proj-1/repos/nope", message("repo nope not found", 404),
       [](GitRepoTest& t) { return t.run(git::run_rm, git::RmOptions{.repo = "nope"}); },
       "repo nope not found"},
      {"GET", kRepos, text_reply("who are you", 401),
       [](GitRepoTest& t) { return t.run(git::run_ls, git::LsOptions{}); }, auth_failed},
      {"PUT", "/project/proj-1/repos/demo/status", text_reply("no", 403),
       [](GitRepoTest& t) { return t.run(git::run_archive, git::ArchiveOptions{.repo = "demo"}); },
       denied},
      {"DELETE", "/project/proj-1/repos/demo", text_reply("boom", 500),
       [](GitRepoTest& t) { return t.run(git::run_rm, git::RmOptions{.repo = "demo"}); },
       "Server error: 500 Internal Server Error - boom"},
  };
  // The transport is shared by all rows, so each one queues just its own credential and refusal.
  // Rows may reuse a path with another method, as POST and DELETE on "demo" do, without taking
  // each other's reply.
  for (const auto& c : cases) {
    mint();
    http->on(c.method, c.path, c.reply);
    auto r = c.command(*this);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  }
}

TEST_F(GitRepoTest, NamesThatWouldLeaveTheirPathSegmentSendNothing) {
  struct Case {
    std::function<qm::test::HandlerRun(GitRepoTest&)> command;
    std::string error;
  };
  // In a URL, "." and ".." are steps rather than names: deleting repository ".." could resolve to
  // /project/proj-1/, and an empty name would leave the path of the whole collection. Where a
  // command takes two names, the other one is valid, so the error must name the argument at fault.
  const std::vector<Case> cases = {
      {[](GitRepoTest& t) { return t.run(git::run_rm, git::RmOptions{.repo = ".."}); },
       "repo name must not be '.' or '..'"},
      {[](GitRepoTest& t) { return t.run(git::run_rm, git::RmOptions{.repo = "."}); },
       "repo name must not be '.' or '..'"},
      {[](GitRepoTest& t) { return t.run(git::run_rm, git::RmOptions{.repo = ""}); },
       "repo name must not be empty"},
      {[](GitRepoTest& t) {
         return t.run(git::run_branch_rm, git::BranchRmOptions{.repo = "demo", .branch = ".."});
       },
       "branch name must not be '.' or '..'"},
      {[](GitRepoTest& t) {
         return t.run(git::run_fork, git::ForkOptions{.repo = "x", .base_repo = ".."});
       },
       "base repo name must not be '.' or '..'"},
      {[](GitRepoTest& t) { return t.run(git::run_create, git::CreateOptions{.repo = "."}); },
       "repo name must not be '.' or '..'"},
      {[](GitRepoTest& t) { return t.run(git::run_refs, git::RefsOptions{.repo = ".."}); },
       "repo name must not be '.' or '..'"},
  };
  for (const auto& c : cases) {
    auto r = c.command(*this);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  }
  // Mint requests are recorded here too, so an empty list means the names are checked before a
  // credential is even asked for.
  EXPECT_TRUE(http->requests().empty());
}

}  // namespace
