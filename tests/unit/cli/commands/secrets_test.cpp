/*
 * Checks the secrets commands on two levels. The first tests call the building blocks directly:
 * secret_pairs, which turns arguments and an env file into names and values, render_secrets, which
 * draws the table, and the checks for organization and project. The later ones run the whole ls,
 * rm and set handlers against replies scripted on `http`, then compare exit status, both output
 * streams and the recorded requests. Replies have to be scripted before `run`, since the handler
 * asks for them while it runs.
 */
#include "cli/commands/secrets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/commands/secrets/ls.hpp"
#include "cli/commands/secrets/rm.hpp"
#include "cli/commands/secrets/set.hpp"
#include "unit/handler_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::cli::secret_pairs;

// Flattens the inputs to plain pairs in the order given, so that EXPECT_EQ can compare them with a
// literal and a wrong order shows as a mismatch.
std::vector<std::pair<std::string, std::string>> as_pairs(
    const std::vector<qm::sdk::secrets::SecretInput>& inputs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& i : inputs) out.emplace_back(i.name, i.value);
  return out;
}

TEST(SecretPairs, ArgumentsInOrderAndTheirChecks) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> args;
    Pairs pairs;
    // Empty marks a case that must succeed; otherwise it is the full expected text and `pairs` is
    // not looked at.
    std::string error;
  };
  // The split is at the first '=', so URL=a=b gives URL and a=b, and FOO= gives an empty value. A
  // tab in a name passes while a space is refused. The errors for a missing '=' or name do not
  // repeat the argument, which may be a secret typed in the wrong place. The NUL case passes
  // length 5 (A, NUL, B, =, 1), because a plain literal would end at the NUL.
  for (const auto& c : std::vector<Case>{
           {{"B=1", "A=2"}, {{"B", "1"}, {"A", "2"}}, ""},
           {{"FOO="}, {{"FOO", ""}}, ""},
           {{"URL=a=b"}, {{"URL", "a=b"}}, ""},
           {{"TAB\tKEY=1"}, {{"TAB\tKEY", "1"}}, ""},
           {{}, {}, "provide at least one secret as KEY=VALUE or pass --env-file"},
           {{"A=1", "A=2"}, {}, "duplicate secret name: A"},
           {{"FOO"}, {}, "invalid secret format, missing '='"},
           {{"=x"}, {}, "invalid secret format, missing name"},
           {{"=secret-value"}, {}, "invalid secret format, missing name"},
           {{std::string("A\0B=1", 5)}, {}, "invalid secret name, NUL bytes are not allowed"},
           {{"MY KEY=1"}, {}, "invalid secret name MY KEY, spaces are not allowed"},
           {{"ok=1", "s3cr3t-value"}, {}, "invalid secret format, missing '='"},
       }) {
    auto r = secret_pairs(c.args, std::nullopt);
    if (c.error.empty()) {
      // Stops here on failure, because the next line dereferences the result.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(as_pairs(*r), c.pairs);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().is<qm::cli::CliError::Usage>());
    }
  }
}

// The file lists B before A, yet A comes out first, and the argument C follows both.
TEST(SecretPairs, EnvFileEntriesComeFirstSorted) {
  fs::path dir = fs::temp_directory_path() / ("qm_secret_pairs_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before secret_pairs reads it.
  std::ofstream(dir / "good.env") << "export B=2\nA='x y'\n";
  std::ofstream(dir / "bad.env") << "A=1\nNOVALUE\n";
  auto r = secret_pairs({"C=3"}, dir / "good.env");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(as_pairs(*r), (std::vector<std::pair<std::string, std::string>>{
                              {"A", "x y"}, {"B", "2"}, {"C", "3"}}));
  // Duplicates are looked for across both sources: A is once in the file and once in the
  // arguments.
  EXPECT_EQ(secret_pairs({"A=2"}, dir / "good.env").error().text(), "duplicate secret name: A");
  EXPECT_EQ(secret_pairs({}, dir / "bad.env").error().text(),
            "failed to read env file " + (dir / "bad.env").string() +
                ": line 2: expected '=' after the name");
  EXPECT_EQ(secret_pairs({}, dir / "missing.env").error().text(),
            "failed to read env file " + (dir / "missing.env").string() +
                ": No such file or directory (os error 2)");
  fs::remove_all(dir);
}

TEST(SecretsOutput, TableAndCount) {
  // 16 * 1,048,576 = 16,777,216, far more than these few rows need, so the limit plays no part in
  // the results.
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  EXPECT_EQ(*qm::cli::render_secrets({}, kLimit), "no secrets found\n");
  // The border has two spans, so the id is not a column. The second is 12 wide: the ten characters
  // of the date and a space on either side.
  auto one = *qm::cli::render_secrets({{"s1", "API", "2026-01-01"}}, kLimit);
  EXPECT_TRUE(one.ends_with("└──────┴────────────┘\n1 secret\n")) << one;
  auto two = *qm::cli::render_secrets({{"s1", "A", "t"}, {"s2", "B", "t"}}, kLimit);
  EXPECT_TRUE(two.ends_with("\n2 secrets\n")) << two;
}

// One context is filled in step by step, so each error shows which check comes next.
TEST(SecretsContext, OrganizationIsNamedFirst) {
  qm::cli::CliContext ctx;
  EXPECT_EQ(qm::cli::require_org_and_project(ctx).error().text(),
            "missing organization ID; run `qm init`");
  ctx.organization = "o";
  EXPECT_EQ(qm::cli::require_org_and_project(ctx).error().text(),
            "missing project ID; run `qm init`");
  // With a token present, a missing one cannot be what stops the call.
  ctx.personal_access_token = "t";
  // The missing project is found before any client is built or request made.
  EXPECT_EQ(qm::cli::fetch_secrets(ctx).error().text(), "missing project ID; run `qm init`");
}

// The handlers on the in-process transport.

using json = nlohmann::json;
using qm::cli::run_secrets_ls;
using qm::cli::run_secrets_rm;
using qm::cli::run_secrets_set;
using qm::cli::SecretsLsOptions;
using qm::cli::SecretsRmOptions;
using qm::cli::SecretsSetOptions;
using qm::test::json_reply;
using qm::test::status_reply;

// The stubs match on this exact path, so its two ids must agree with the context the handlers are
// run with.
constexpr const char* kSecrets = "/platform/v1/organizations/org-1/projects/proj-1/secrets";

json secret(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"createdAt", "2026-01-01T00:00:00Z"}};
}

// A listing page of `names`, linked to the next one by `next`.
json page(const std::vector<std::string>& names, std::size_t first, std::size_t total,
          std::optional<std::string> next) {
  // Starts as an array so that an empty `names` gives [] and not null. `first` offsets the ids: on
  // a page with first = 100, the name at index 20 gets secret_120.
  json items = json::array();
  for (std::size_t i = 0; i < names.size(); ++i)
    items.push_back(secret(fmt::format("secret_{}", first + i), names[i]));
  // A null `next` marks the last page. Both branches are wrapped in json because a conditional
  // needs one common type.
  return {{"items", items},
          {"pagination", {{"total", total}, {"next", next ? json(*next) : json(nullptr)}}}};
}

// Adds a scratch folder for env files to the handler fixture; TearDown removes it before the base
// class cleans up.
class SecretsHandlerTest : public qm::test::HandlerTest {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_secrets_handler_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    HandlerTest::TearDown();
  }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  // 150 secrets S000..S149 in two pages of 100, as the listing serves them.
  void script_150_secrets() {
    std::vector<std::string> first, second;
    // The conditional yields the vector itself, so indexes 0 to 99 land in `first` and 100 to 149
    // in `second`.
    for (int i = 0; i < 150; ++i) (i < 100 ? first : second).push_back(fmt::format("S{:03d}", i));
    http->on_match(
        "first page",
        [](const qm::test::RecordedRequest& r) {
          return r.method == "GET" && r.path == kSecrets && r.query == "pageSize=100";
        },
        json_reply(page(first, 0, 150, "c100")));
    // Its query carries c100, the cursor handed out by the first page. The whole query string is
    // compared, so the parameter order counts too.
    http->on_match(
        "second page",
        [](const qm::test::RecordedRequest& r) {
          return r.method == "GET" && r.path == kSecrets && r.query == "next=c100&pageSize=100";
        },
        json_reply(page(second, 100, 150, std::nullopt)));
  }
  fs::path dir_;
};

// Also covers the env file syntax on the way to the server: comment and blank lines are skipped,
// the '#' inside quotes stays in the value, and the note after the closing quote is dropped.
TEST_F(SecretsHandlerTest, SetSendsTheEnvFileSortedThenTheArguments) {
  auto env = write(".env",
                   "# shared settings\nexport B_URL=\"https://x.example/?a=1&b=2\"\n"
                   "A_TOKEN='t#1' # note\n\n");
  // The reply is an empty array, yet the output says 4 secrets: the count comes from what was
  // sent, two from the file and two arguments.
  http->on("PUT", kSecrets, json_reply(json::array()));
  auto r = run(run_secrets_set, SecretsSetOptions{env, {"C=3", "URL=a=b"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4 secrets set\n");
  EXPECT_EQ(r.err, "");
  auto put = http->requests_to("PUT", kSecrets).at(0);
  EXPECT_EQ(put.json(), json::parse(R"([{"name": "A_TOKEN", "value": "t#1"},
                                         {"name": "B_URL", "value": "https://x.example/?a=1&b=2"},
                                         {"name": "C", "value": "3"},
                                         {"name": "URL", "value": "a=b"}])"));
  EXPECT_EQ(put.header("Content-Type"), "application/json");
  expect_token_headers(put);
}

TEST_F(SecretsHandlerTest, ListingFollowsThePagesAndRmDeletesByIdAcrossThem) {
  script_150_secrets();
  auto ls = run(run_secrets_ls, SecretsLsOptions{});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.err, "");
  EXPECT_TRUE(ls.out.ends_with("150 secrets\n")) << ls.out;
  EXPECT_NE(ls.out.find("S149"), std::string::npos);
  EXPECT_NE(ls.out.find("│ S000 ┆ 2026-01-01T00:00:00Z │\n"), std::string::npos) << ls.out;
  auto pages = http->requests_to("GET", kSecrets);
  // Two requests and no more: the null cursor of the second page ends the loop. The assertion also
  // guards the index below.
  ASSERT_EQ(pages.size(), 2u);
  expect_token_headers(pages[1]);

  // rm makes its own listing to turn names into ids, so the pages are scripted again.
  script_150_secrets();
  // S120 is on the second page and S000 on the first, so both deletes work only if rm reads past
  // page one.
  http->on("DELETE", std::string(kSecrets) + "/secret_120", status_reply(204));
  http->on("DELETE", std::string(kSecrets) + "/secret_0", status_reply(204));
  // A name the listing lacks is passed over.
  auto rm = run(run_secrets_rm, SecretsRmOptions{{"S120", "MISSING", "S000"}});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "2 secrets unset\n");
  EXPECT_EQ(rm.err, "");
}

// The same reply answers both requests: the first is told to go on at "again", and the second,
// sent with that cursor, gets it back. The listing stops there with the page limit error, after 2
// requests and not 10000.
TEST_F(SecretsHandlerTest, ARepeatingCursorStopsTheListingAndNothingIsDeleted) {
  http->on(
      "GET", kSecrets,
      json_reply({{"items", json::array()}, {"pagination", {{"total", 1}, {"next", "again"}}}}),
      -1);
  auto r = run(run_secrets_rm, SecretsRmOptions{{"X"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: failed to list secrets: exceeded pagination limit of 10000 pages\n");
  auto pages = http->requests_to("GET", kSecrets);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].query, "next=again&pageSize=100");
  // Both recorded requests are the GETs above, so no DELETE was sent.
  EXPECT_EQ(http->requests().size(), 2u);
}

TEST_F(SecretsHandlerTest, RefusedInputSendsNothing) {
  auto bad = write("bad.env", "A=1\nB=\"open\n");
  // Joined as A=B=value and split at the first '=', it would set A.
  auto eq = write("eq.env", "'A=B'=value\n");
  // Six bytes are passed explicitly, as the text holds a NUL. The name check that refuses it gives
  // the same message as for an argument, without the file path.
  auto nul = write("nul.env", std::string("A\0B=1\n", 6));
  auto missing = dir_ / "missing.env";
  struct Case {
    SecretsSetOptions options;
    std::string message;
  };
  // /dev/zero has no end and reports no useful size, so the 1 MiB limit has to be applied while
  // reading.
  for (const auto& c : std::vector<Case>{
           {{std::nullopt, {}}, "provide at least one secret as KEY=VALUE or pass --env-file"},
           {{std::nullopt, {"A=1", "A=2"}}, "duplicate secret name: A"},
           {{std::nullopt, {"s3cr3t-value"}}, "invalid secret format, missing '='"},
           {{std::nullopt, {"=x"}}, "invalid secret format, missing name"},
           {{std::nullopt, {"MY KEY=1"}}, "invalid secret name MY KEY, spaces are not allowed"},
           {{missing, {}},
            "failed to read env file " + missing.string() +
                ": No such file or directory (os error 2)"},
           {{fs::path("/dev/zero"), {}}, "failed to read env file /dev/zero: larger than 1 MiB"},
           {{bad, {}},
            "failed to read env file " + bad.string() +
                ": line 2: unterminated double-quoted value"},
           {{nul, {}}, "invalid secret name, NUL bytes are not allowed"},
           {{eq, {"C=1"}},
            "failed to read env file " + eq.string() + ": line 1: the quoted name contains '='"},
       }) {
    auto r = run(run_secrets_set, c.options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
  EXPECT_TRUE(http->requests().empty());
}

// A message in the reply body is passed on to the user; without one the error names the HTTP
// status.
TEST_F(SecretsHandlerTest, ServerRefusals) {
  struct Case {
    std::string method;
    qm::test::Reply reply;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"PUT", json_reply({{"message", "value too long"}}, 422),
            "could not set secrets: value too long"},
           {"PUT", status_reply(503), "server error (503) while setting secrets"},
           {"GET", status_reply(500), "failed to fetch secrets (HTTP 500 Internal Server Error)"},
       }) {
    http->on(c.method, kSecrets, c.reply);
    auto r = c.method == "PUT" ? run(run_secrets_set, SecretsSetOptions{std::nullopt, {"A=1"}})
                               : run(run_secrets_ls, SecretsLsOptions{});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  }
}

}  // namespace
