/*
 * Checks the `qm git` handlers and their helpers without a server: each case either stops before a
 * request is sent or only builds a client, a URL or a text. The handlers take a `CliContext`, an
 * options record and an `Io`, and their result carries a typed error whose kind and wording are
 * both checked. A credential is looked for when the client is built and the project is required
 * after that, so the contexts here leave out one or the other to show which error comes first. The
 * last tests cover name checking and the text and JSON that a push prints.
 */
#include <gtest/gtest.h>

#include "cli/commands/git/archive.hpp"
#include "cli/commands/git/branch/ls.hpp"
#include "cli/commands/git/branch/rm.hpp"
#include "cli/commands/git/common.hpp"
#include "cli/commands/git/create.hpp"
#include "cli/commands/git/fork.hpp"
#include "cli/commands/git/info.hpp"
#include "cli/commands/git/ls.hpp"
#include "cli/commands/git/op/ls.hpp"
#include "cli/commands/git/push.hpp"
#include "cli/commands/git/ref/ls.hpp"
#include "cli/commands/git/restore.hpp"
#include "cli/commands/git/rm.hpp"
#include "cli/commands/git/token.hpp"
#include "cli/commands/git/url.hpp"
#include "cli/io.hpp"

namespace qm::cli::git {
namespace {

// `io` writes into the two writers declared before it. Members are built in declaration order, so
// keep `io` last.
struct Streams {
  StringWriter out, err;
  Io io{out, err};
};

// Has a credential and an organization, so the project is the one thing a command finds lacking.
CliContext context_without_project() {
  CliContext c;
  c.api_url = "http://127.0.0.1:9";  // nothing listens: a request would fail differently
  c.personal_access_token = "pat";
  c.organization = "org-1";
  return c;
}

// Every subcommand needs the project, and says so before sending anything.
TEST(GitCommands, MissingProject) {
  auto context = context_without_project();
  Streams r;
  // All the commands run while this list is built, and the loop below only inspects their results.
  // Each record fills in what its command needs, such as the token for `ops`, so that the project
  // check is what stops it.
  const std::vector<std::pair<const char*, Outcome>> outcomes = {
      {"create", run_create(context, {.repo = "r"}, r.io)},
      {"ls", run_ls(context, {}, r.io)},
      {"rm", run_rm(context, {.repo = "r"}, r.io)},
      {"fork", run_fork(context, {.repo = "r", .base_repo = "b"}, r.io)},
      {"archive", run_archive(context, {.repo = "r"}, r.io)},
      {"restore", run_restore(context, {.repo = "r"}, r.io)},
      {"token", run_token(context, {}, r.io)},
      {"url", run_url(context, {.repo = "r"}, r.io)},
      {"info", run_info(context, {.repo = "r"}, r.io)},
      {"branch ls", run_branch_ls(context, {.repo = "r"}, r.io)},
      {"branch rm", run_branch_rm(context, {.repo = "r", .branch = "b"}, r.io)},
      {"refs", run_refs(context, {.repo = "r"}, r.io)},
      {"ops", run_ops(context, {.repo = "r", .git_token = "t"}, r.io)},
      {"push", run_push(context, {.repo = "r", .paths = {"."}}, r.io)},
  };
  for (const auto& [name, outcome] : outcomes) {
    // Must be fatal: `error()` may be read only when the outcome holds no value.
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_TRUE(outcome.error().is<CliError::Auth>()) << name;
    EXPECT_EQ(outcome.error().text(), "missing project ID; run `qm init`") << name;
  }
  // The commands share one pair of streams, so these two checks cover them all: the error is
  // returned, not printed by the handler.
  EXPECT_EQ(r.out.text(), "");
  EXPECT_EQ(r.err.text(), "");
}

// With neither credential nor project, the credential error wins. Once both are set, the project
// and repo are percent-encoded, so the slash in `a/b` becomes `%2F` and the name stays one path
// segment.
TEST(GitCommands, UrlBuildsTheClientBeforeLookingAtTheProject) {
  CliContext context;
  context.api_url = "http://127.0.0.1:9";
  Streams r;
  auto outcome = run_url(context, {.repo = "r"}, r.io);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "No authentication configured");

  context.api_key = "key";
  context.project = "p 1";
  ASSERT_TRUE(run_url(context, {.repo = "a/b"}, r.io).has_value());
  EXPECT_EQ(r.out.text(), "http://127.0.0.1:9/p%201/a%2Fb\n");
}

TEST(GitCommands, CredentialAndForwardedIds) {
  struct Case {
    std::optional<std::string> api_key, pat, organization, project;
    std::optional<std::string> bearer;
    bool forwarded;
  };
  // An API key wins over a personal access token. The ids are forwarded only with the token, and
  // only when organization and project are both set: one without the other sends neither header.
  // The third row also shows that a client can be built without a project, so that check belongs
  // to the commands.
  const Case cases[] = {
      {std::nullopt, "pat", "o", "p", "Bearer pat", true},
      {std::nullopt, "pat", std::nullopt, "p", "Bearer pat", false},
      {std::nullopt, "pat", "o", std::nullopt, "Bearer pat", false},
      {"key", "pat", "o", "p", "Bearer key", false},
      {"key", std::nullopt, std::nullopt, std::nullopt, "Bearer key", false},
  };
  for (const auto& c : cases) {
    CliContext context;
    // The trailing slash must be gone from `git_base_url`, or joining a path to it would give a
    // double slash.
    context.api_url = "http://localhost:8080/";
    context.api_key = c.api_key;
    context.personal_access_token = c.pat;
    context.organization = c.organization;
    context.project = c.project;
    auto client = git_service_client(context);
    ASSERT_TRUE(client.has_value());
    const auto& headers = client->api_client.default_headers;
    EXPECT_EQ(headers.get("Authorization"), c.bearer);
    EXPECT_EQ(headers.contains("X-Forwarded-Organization-Id"), c.forwarded);
    EXPECT_EQ(headers.contains("X-Forwarded-Project-Id"), c.forwarded);
    EXPECT_EQ(client->git_base_url, "http://localhost:8080");
  }
  CliContext none;
  none.api_url = "http://localhost:8080";
  auto client = git_service_client(none);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().is<CliError::Auth>());
  EXPECT_EQ(client.error().text(), "No authentication configured");
}

// A URL path treats `.` and `..` as steps rather than names, and an empty name leaves no segment.
// Only the whole name counts, so `...`, `.a` and `a..` pass. The first argument is the word that
// opens the message.
TEST(GitCommands, NamesThatLeaveTheirPathSegment) {
  for (std::string_view name : {"", ".", ".."}) {
    auto r = check_name("repo", name);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<CliError::Usage>());
  }
  EXPECT_EQ(check_name("branch", "..").error().text(), "branch name must not be '.' or '..'");
  EXPECT_EQ(check_name("repo", "").error().text(), "repo name must not be empty");
  for (std::string_view name : {"...", ".a", "a..", "x"})
    EXPECT_TRUE(check_name("repo", name).has_value());
}

TEST(GitCommands, PushProgressAndOutcome) {
  using P = sdk::PushProgress;
  EXPECT_EQ(push_progress_message({P::Hashed{3, 10, 12345}}),
            "hashed 3 files (10 chunks, 12345 bytes); negotiating...");
  EXPECT_EQ(push_progress_message({P::Missing{4, 9}}), "server lacks 4/9 chunks; uploading...");
  EXPECT_EQ(push_progress_message({P::Uploaded{2, 77}}), "uploaded 2 chunks (77 bytes)...");
  EXPECT_EQ(push_progress_message({P::Committed{"c", "refs/heads/main"}}),
            "committed to refs/heads/main");

  // More chunks uploaded than the total is deliberate: the deduplicated count is total minus
  // uploaded, and 3 - 5 must print as 0, not as a negative or wrapped number. Further down, 3 - 1
  // gives 2.
  sdk::PushOutcome o{.trace_id = "t",
                     .commit = "abc",
                     .tree = "def",
                     .ref_name = "refs/heads/main",
                     .created = true,
                     .files = 2,
                     .bytes_total = 100,
                     .chunks_total = 3,
                     .chunks_uploaded = 5,
                     .bytes_uploaded = 90};
  EXPECT_EQ(render_push_outcome(o, false, false),
            "pushed abc -> refs/heads/main (2 files, 5 of 3 chunks uploaded, 0 "
            "deduplicated, 90 bytes on the wire)\n");
  // The 18 bytes are 7 for the colour sequence, 6 for `pushed`, 4 for the reset and 1 for the
  // space.
  EXPECT_EQ(render_push_outcome(o, false, true).substr(0, 18), "\x1b[1;32mpushed\x1b[0m ");
  // The JSON form has its keys in alphabetical order, names the ref `ref` rather than `ref_name`,
  // and leaves out the trace id.
  EXPECT_EQ(
      render_push_outcome(o, true, false),
      R"({"bytes_total":100,"bytes_uploaded":90,"chunks_total":3,"chunks_uploaded":5,"commit":"abc",)"
      R"("created":true,"files":2,"ref":"refs/heads/main","tree":"def"})"
      "\n");
  o.chunks_uploaded = 1;
  EXPECT_NE(render_push_outcome(o, false, false).find("1 of 3 chunks uploaded, 2 deduplicated"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::cli::git
