#include "cli/commands/parse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/context.hpp"
#include "unit/core_test_support.hpp"

namespace {

TEST(ParseSource, WebAddressesAreLowerCaseSchemesOnly) {
  EXPECT_TRUE(qm::cli::is_web_address("http://x"));
  EXPECT_TRUE(qm::cli::is_web_address("https://x/a.pdf"));
  EXPECT_FALSE(qm::cli::is_web_address("HTTPS://x"));
  EXPECT_FALSE(qm::cli::is_web_address("ftp://x"));
  EXPECT_FALSE(qm::cli::is_web_address("./http://x"));
}

TEST(ParseSource, UploadNameAndCacheKey) {
  EXPECT_EQ(qm::cli::upload_name("dir/sub/report.pdf"), "report.pdf");
  EXPECT_EQ(qm::cli::upload_name("report.pdf"), "report.pdf");
  EXPECT_EQ(qm::cli::upload_name("dir/"), "document");
  EXPECT_EQ(qm::cli::parse_cache_key("S", "url:https://x", std::nullopt),
            "S|url:https://x|pages:all");
  EXPECT_EQ(qm::cli::parse_cache_key("S", "file:ab", std::string(" 1-3 \u3000")),
            "S|file:ab|pages:1-3");
  EXPECT_EQ(qm::cli::parse_cache_key("S", "file:ab", std::string("   ")), "S|file:ab|pages:");
}

// A path that reaches the document through one of the process's descriptors names no file:
// standard input is "stdin", any other descriptor "document", however the path is spelled; a
// file whose name is a number keeps it, as does a link of the user's to a descriptor.
TEST(ParseSource, DescriptorPathsGetANeutralUploadName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/stdin", "stdin"},
      {"/dev/fd/0", "stdin"},
      {"/proc/self/fd/0", "stdin"},
      {"/dev/fd/63", "document"},
      {"/proc/self/fd/11", "document"},
      {"/proc/thread-self/fd/3", "document"},
      {"//dev/./fd/3", "document"},
      {"/dev/stderr", "document"},
      {"/dev/null", "null"},
      {"/proc/self/status", "status"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(qm::cli::upload_name(path), name) << path;

  qm::testing::TempDir dir;
  qm::testing::write_text(dir / "63", "x");
  std::filesystem::create_symlink("/dev/fd/3", dir / "report.pdf");
  EXPECT_EQ(qm::cli::upload_name((dir / "63").string()), "63");
  EXPECT_EQ(qm::cli::upload_name((dir / "report.pdf").string()), "report.pdf");
  qm::testing::CurrentDir cd("/dev/fd");
  EXPECT_EQ(qm::cli::upload_name("5"), "document");
}

// Results are kept apart per platform and account: each context below differs from the first
// in one thing, and each gets a scope of its own.
TEST(ParseSource, CacheScopeNamesTheApiUrlAndTheAccount) {
  qm::cli::CliContext base;
  base.api_url = "https://api.example.dev";
  base.personal_access_token = "tok";
  base.organization = "org-1";
  base.project = "proj-1";
  const std::string scope = qm::cli::parse_cache_scope(base);
  EXPECT_TRUE(scope.starts_with("api:https://api.example.dev|account:")) << scope;
  EXPECT_EQ(scope.find("tok"), std::string::npos) << scope;  // no credential in the clear
  EXPECT_EQ(qm::cli::parse_cache_scope(base), scope);

  std::vector<std::function<void(qm::cli::CliContext&)>> changes = {
      [](auto& c) { c.api_url = "https://api.other.dev"; },
      [](auto& c) { c.personal_access_token = "tok2"; },
      [](auto& c) { c.api_key = "tok"; },
      [](auto& c) { c.organization = "org-2"; },
      [](auto& c) { c.project = "proj-2"; },
      [](auto& c) { c.project.reset(); },
      [](auto& c) {
        c.organization = "org-1|proj-1";
        c.project.reset();
      },
  };
  std::set<std::string> seen = {scope};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    qm::cli::CliContext changed = base;
    changes[i](changed);
    EXPECT_TRUE(seen.insert(qm::cli::parse_cache_scope(changed)).second) << "change " << i;
  }
}

}  // namespace
