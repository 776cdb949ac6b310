#include "cli/commands/git/push_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

TEST(PushWalk, RepositoryPaths) {
  struct Case {
    const char* root;
    const char* local;
    const char* expected;
  };
  const Case cases[] = {
      {"docs", "docs/guide.md", "docs/guide.md"},
      {"docs/", "docs/guide.md", "docs/guide.md"},
      {"./docs", "./docs/guide.md", "docs/guide.md"},
      {"/srv/site/docs", "/srv/site/docs/guide.md", "docs/guide.md"},
      {"notes/plan.txt", "notes/plan.txt", "plan.txt"},
      {".", "./a/b.txt", "./a/b.txt"},
      {"../x", "../x/y", "x/y"},
      {"/", "/etc/hosts", "etc/hosts"},
      {"a", "a/back\\slash", "a/back/slash"},
      {"a", "a/bad\xff", "a/bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(push_repository_path(c.root, c.local), c.expected) << c.root;
}

class PushWalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_push_walk_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::vector<std::string> walk(const std::string& root,
                                std::vector<std::string>* skipped = nullptr) {
    std::vector<sdk::PushFile> files;
    auto r = collect_push_files(root, files, [&](std::string_view p) {
      if (skipped) skipped->emplace_back(p);
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
  }
  fs::path dir_;
};

TEST_F(PushWalkTree, OrderAndGitEntries) {
  write("a/.git/config");
  write("a/src/x.rs");
  write("a/.env");
  write("a/B");
  write("a/_c");
  write("a/sub/.git");  // a file named .git is left out too
  EXPECT_EQ(walk("a"), (std::vector<std::string>{"a/.env", "a/B", "a/_c", "a/src/x.rs"}));
}

TEST_F(PushWalkTree, LinksFollowedLoopsRefused) {
  write("t/file.txt", "content");
  fs::create_symlink("file.txt", "t/link.txt");
  EXPECT_EQ(walk("t"), (std::vector<std::string>{"t/file.txt", "t/link.txt"}));

  fs::create_directories("loop/d");
  fs::create_directory_symlink("..", "loop/d/up");
  std::vector<sdk::PushFile> files;
  auto r = collect_push_files("loop", files, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<CliError::Io>());
  EXPECT_EQ(r.error().text(),
            "IO error: loop/d/up leads back to a directory already being walked (link loop)");

  // A path that is not there at all is still an error.
  files.clear();
  r = collect_push_files("nowhere", files, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<CliError::Io>());
}

TEST_F(PushWalkTree, SpecialFilesSkippedAndNamed) {
  write("s/a.txt");
  ASSERT_EQ(mkfifo("s/pipe", 0600), 0);
  fs::create_symlink("missing", "s/dangling");
  std::vector<std::string> skipped;
  EXPECT_EQ(walk("s", &skipped), std::vector<std::string>{"s/a.txt"});
  EXPECT_EQ(skipped, (std::vector<std::string>{"s/dangling", "s/pipe"}));
}

}  // namespace
}  // namespace qm::cli
