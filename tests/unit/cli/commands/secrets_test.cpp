#include "cli/commands/secrets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using qm::cli::secret_pairs;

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
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"B=1", "A=2"}, {{"B", "1"}, {"A", "2"}}, ""},
           {{"FOO="}, {{"FOO", ""}}, ""},
           {{"URL=a=b"}, {{"URL", "a=b"}}, ""},
           {{"TAB\tKEY=1"}, {{"TAB\tKEY", "1"}}, ""},
           {{}, {}, "provide at least one secret as KEY=VALUE or pass --env-file"},
           {{"A=1", "A=2"}, {}, "duplicate secret name: A"},
           {{"FOO"}, {}, "invalid secret format FOO, missing '='"},
           {{"=x"}, {}, "invalid secret format =x, missing name"},
           {{"MY KEY=1"}, {}, "invalid secret name MY KEY, spaces are not allowed"},
           {{"ok=1", "bad"}, {}, "invalid secret format bad, missing '='"},
       }) {
    auto r = secret_pairs(c.args, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(as_pairs(*r), c.pairs);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().is<qm::cli::CliError::Usage>());
    }
  }
}

TEST(SecretPairs, EnvFileEntriesComeFirstSorted) {
  fs::path dir = fs::temp_directory_path() / ("qm_secret_pairs_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "good.env") << "export B=2\nA='x y'\n";
  std::ofstream(dir / "bad.env") << "A=1\nNOVALUE\n";
  auto r = secret_pairs({"C=3"}, dir / "good.env");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(as_pairs(*r), (std::vector<std::pair<std::string, std::string>>{
                              {"A", "x y"}, {"B", "2"}, {"C", "3"}}));
  EXPECT_EQ(secret_pairs({"A=2"}, dir / "good.env").error().text(), "duplicate secret name: A");
  EXPECT_EQ(secret_pairs({}, dir / "bad.env").error().text(),
            "failed to read env file " + (dir / "bad.env").string() +
                ": line 2: expected '=' after the name NOVALUE");
  EXPECT_EQ(secret_pairs({}, dir / "missing.env").error().text(),
            "failed to read env file " + (dir / "missing.env").string() +
                ": No such file or directory (os error 2)");
  fs::remove_all(dir);
}

TEST(SecretsOutput, TableAndCount) {
  EXPECT_EQ(qm::cli::render_secrets({}), "no secrets found\n");
  auto one = qm::cli::render_secrets({{"s1", "API", "2026-01-01"}});
  EXPECT_TRUE(one.ends_with("└──────┴────────────┘\n1 secret\n")) << one;
  auto two = qm::cli::render_secrets({{"s1", "A", "t"}, {"s2", "B", "t"}});
  EXPECT_TRUE(two.ends_with("\n2 secrets\n")) << two;
}

TEST(SecretsContext, OrganizationIsNamedFirst) {
  qm::cli::CliContext ctx;
  EXPECT_EQ(qm::cli::require_org_and_project(ctx).error().text(),
            "missing organization ID; run `qm init`");
  ctx.organization = "o";
  EXPECT_EQ(qm::cli::require_org_and_project(ctx).error().text(),
            "missing project ID; run `qm init`");
  ctx.personal_access_token = "t";
  // The missing project is found before any client is built or request made.
  EXPECT_EQ(qm::cli::fetch_secrets(ctx).error().text(), "missing project ID; run `qm init`");
}

}  // namespace
