// Branches, refs and the repository summary driven through their handlers on the in-process
// transport: each listing mints a credential for its repository.

#include <gtest/gtest.h>

#include "cli/commands/git/branch/ls.hpp"
#include "cli/commands/git/branch/rm.hpp"
#include "cli/commands/git/info.hpp"
#include "cli/commands/git/ref/ls.hpp"
#include "unit/cli/commands/git/git_handler_test.hpp"

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using qm::test::json_reply;
using qm::test::status_reply;
namespace git = qm::cli::git;

// Queues replies on the mock transport, runs the branch, ref and info commands against them, then
// checks output, exit status and, for branches, the requests sent. branches() and refs() serve
// both as the service's replies and as the source of the expected JSON, so the two cannot drift
// apart. Replies queued for one route are used up in the order they were queued, so the runs in a
// test must keep to the order of its http->on calls.
constexpr const char* kBranches = "/project/proj-1/repos/demo/branches";
constexpr const char* kRefs = "/project/proj-1/repos/demo/refs";
// Forty hex digits, the length of a SHA-1 object id; two different ids let a table with its rows'
// ids swapped fail.
const std::string kA(40, 'a');
const std::string kB(40, 'b');

class GitListingsTest : public qm::test::GitHandlerTest {
 public:
  // Ordered JSON keeps the keys as written. "repo" before "branches" and "ref_name" before "oid"
  // are not alphabetical, so output that sorted its keys would differ from this.
  ojson branches() const {
    return {{"repo", "demo"},
            {"branches",
             {{{"name", "feature/x"}, {"ref_name", "refs/heads/feature/x"}, {"oid", kB}},
              {{"name", "main"}, {"ref_name", "refs/heads/main"}, {"oid", kA}}}}};
  }
  ojson refs() const {
    return {{"repo", "demo"},
            {"refs",
             {{{"name", "refs/heads/feature/x"}, {"oid", kB}},
              {{"name", "refs/heads/main"}, {"oid", kA}},
              {{"name", "refs/tags/v1"}, {"oid", kA}}}}};
  }
  // The text for branches(), shared by the listing and the summary. Columns fit their widest cell
  // plus a space on each side: "feature/x" is 9 characters, so its rule is 11 long, and the
  // 40-digit id gives 42. Changing a name in branches() means redrawing this.
  const std::string branch_table =
      "┌───────────┬──────────────────────────────────────────┐\n"
      "│ Branch    ┆ OID                                      │\n"
      "╞═══════════╪══════════════════════════════════════════╡\n"
      "│ feature/x ┆ " +
      kB +
      " │\n"
      "│ main      ┆ " +
      kA +
      " │\n"
      "└───────────┴──────────────────────────────────────────┘\n";
};

TEST_F(GitListingsTest, BranchLsAndRm) {
  // One credential for each of the five runs below: three listings and two deletions.
  mint(5);
  http->on("GET", kBranches, json_reply(branches()), 2);
  http->on("GET", kBranches, json_reply({{"repo", "demo"}, {"branches", json::array()}}));
  // The slash in the name must be sent as %2F, or "feature/x" would become two path segments. The
  // same route answers 204 first and 404 next, so the second deletion finds the branch gone.
  http->on("DELETE", std::string(kBranches) + "/feature%2Fx", status_reply(204));
  http->on("DELETE", std::string(kBranches) + "/feature%2Fx",
           json_reply({{"message", "branch feature/x not found"}}, 404));

  auto table = run(git::run_branch_ls, git::BranchLsOptions{.repo = "demo"});
  EXPECT_EQ(table.out, branch_table);
  auto as_json = run(git::run_branch_ls, git::BranchLsOptions{.repo = "demo", .json = true});
  // In the reply's order, indented by two.
  EXPECT_EQ(as_json.out, branches().dump(2) + "\n");
  auto deleted =
      run(git::run_branch_rm, git::BranchRmOptions{.repo = "demo", .branch = "feature/x"});
  EXPECT_EQ(deleted.out, "deleted branch feature/x from demo\n");
  for (const auto& r : {table, as_json, deleted}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  auto again = run(git::run_branch_rm, git::BranchRmOptions{.repo = "demo", .branch = "feature/x"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: branch feature/x not found\n");
  // Takes the third reply queued for this route, the empty one; having no branches is a success,
  // not an error.
  auto none = run(git::run_branch_ls, git::BranchLsOptions{.repo = "demo"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no branches found\n");
  expect_mints(R"({"repo":"demo"})");
  // Mint requests are left out because they carry the platform credential, which
  // expect_git_request would reject.
  for (const auto& r : http->requests()) {
    if (r.path != qm::test::kMint) expect_git_request(r);
  }
}

TEST_F(GitListingsTest, Refs) {
  mint(5);
  http->on("GET", kRefs, json_reply(refs()), 2);
  // Queued twice, once for the text run and once for the JSON run.
  http->on("GET", "/project/proj-1/repos/empty/refs",
           json_reply({{"repo", "empty"}, {"refs", json::array()}}), 2);
  http->on("GET", "/project/proj-1/repos/gone/refs",
           json_reply({{"message", "repo gone not found"}}, 404));
  auto table = run(git::run_refs, git::RefsOptions{.repo = "demo"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "┌──────────────────────┬──────────────────────────────────────────┐\n"
            "│ Ref                  ┆ OID                                      │\n"
            "╞══════════════════════╪══════════════════════════════════════════╡\n"
            "│ refs/heads/feature/x ┆ " +
                kB +
                " │\n"
                "│ refs/heads/main      ┆ " +
                kA +
                " │\n"
                "│ refs/tags/v1         ┆ " +
                kA +
                " │\n"
                "└──────────────────────┴──────────────────────────────────────────┘\n");
  // Only the outer keys prove the order here: sorted, "refs" would come before "repo", while
  // "name" and "oid" are alphabetical already.
  auto as_json = run(git::run_refs, git::RefsOptions{.repo = "demo", .json = true});
  EXPECT_EQ(as_json.out, refs().dump(2) + "\n");
  auto empty = run(git::run_refs, git::RefsOptions{.repo = "empty"});
  EXPECT_EQ(empty.out, "no refs found\n");
  // With JSON asked for, an empty listing still prints the whole document rather than the "no refs
  // found" sentence.
  auto empty_json = run(git::run_refs, git::RefsOptions{.repo = "empty", .json = true});
  EXPECT_EQ(empty_json.out, "{\n  \"repo\": \"empty\",\n  \"refs\": []\n}\n");
  for (const auto& r : {as_json, empty, empty_json}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  auto gone = run(git::run_refs, git::RefsOptions{.repo = "gone"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "Error: repo gone not found\n");
}

TEST_F(GitListingsTest, Info) {
  // Two credentials a run: info reads both branches and refs, and each listing mints its own, so
  // three runs take six.
  mint(6);
  http->on("GET", kBranches, json_reply(branches()), 2);
  http->on("GET", kRefs, json_reply(refs()), 2);
  http->on("GET", "/project/proj-1/repos/bare/branches",
           json_reply({{"repo", "bare"}, {"branches", json::array()}}));
  http->on("GET", "/project/proj-1/repos/bare/refs",
           json_reply({{"repo", "bare"}, {"refs", json::array()}}));
  // The branches are counted and then listed in full; the refs are only counted.
  auto text = run(git::run_info, git::InfoOptions{.repo = "demo"});
  EXPECT_EQ(text.out, "repo: demo\nurl: http://git.test/proj-1/demo\nbranches: 2\n" + branch_table +
                          "refs: 3\n");
  // Unlike the listings, this document is put together from two replies plus the URL, so it is
  // compared with plain json, which sorts: "oid" now comes before "ref_name".
  auto as_json = run(git::run_info, git::InfoOptions{.repo = "demo", .json = true});
  // Keys sorted at every level.
  EXPECT_EQ(as_json.out,
            json({{"branches",
                   {{{"name", "feature/x"}, {"oid", kB}, {"ref_name", "refs/heads/feature/x"}},
                    {{"name", "main"}, {"oid", kA}, {"ref_name", "refs/heads/main"}}}},
                  {"refs", json(refs()["refs"])},
                  {"repo", "demo"},
                  {"url", "http://git.test/proj-1/demo"}})
                    .dump(2) +
                "\n");
  // An empty repository keeps both counts at 0, with the listing's "no branches found" in place of
  // the table.
  auto bare = run(git::run_info, git::InfoOptions{.repo = "bare"});
  EXPECT_EQ(
      bare.out,
      "repo: bare\nurl: http://git.test/proj-1/bare\nbranches: 0\nno branches found\nrefs: 0\n");
  for (const auto& r : {text, as_json, bare}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
