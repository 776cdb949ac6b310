#include "cli/commands/git/push_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "unit/core_test_support.hpp"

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
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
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
}

// The walk's error of the path `root` gives, as text; run without root's power over
// permissions when the test runs as root.
std::string walk_error(const std::string& root) {
  auto walk = [&] {
    std::vector<sdk::PushFile> files;
    auto r = collect_push_files(root, files, {});
    if (r) return std::string("no error");
    return r.error().is<CliError::Io>() ? r.error().text() : "not an I/O error";
  };
  return qm::testing::as_unprivileged(walk);
}

// Every path the walk cannot read is named, with the system's error.
TEST_F(PushWalkTree, UnreadablePathsNamed) {
  write("t/file.txt");
  write("t/locked/inside.txt");
  fs::permissions("t/locked", fs::perms::none);
  fs::create_symlink("self", "t/self");
  // Told from its look, before any request, though the walk does not open it.
  write("t/secret.txt");
  fs::permissions("t/secret.txt", fs::perms::none);
  const std::pair<std::string, std::string> cases[] = {
      {"nowhere", "IO error: failed to read nowhere: No such file or directory (os error 2)"},
      // An empty argument names nothing: its failure is the walk's, not the visitor's.
      {"", "IO error: failed to read : No such file or directory (os error 2)"},
      {"t/file.txt/x", "IO error: failed to read t/file.txt/x: Not a directory (os error 20)"},
      {"t/self",
       "IO error: failed to read t/self: Too many levels of symbolic links (os error 40)"},
      {"t/locked", "IO error: failed to read t/locked: Permission denied (os error 13)"},
      {"t/secret.txt", "IO error: failed to read t/secret.txt: Permission denied (os error 13)"},
      {"t", "IO error: failed to read t/locked: Permission denied (os error 13)"},
  };
  for (const auto& [root, error] : cases) EXPECT_EQ(walk_error(root), error) << root;
  fs::permissions("t/locked", fs::perms::owner_all);
}

// A "\\" that would make an empty, "." or ".." part of a repository path is refused by name,
// wherever the name is (an entry, or the argument itself); one between names is a "/".
TEST_F(PushWalkTree, BackslashMakingNoNameRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {"u/\\x",
       "u/\\x cannot be pushed: a \"\\\" in its name makes an empty, \".\" or \"..\" part "
       "of its repository path u//x; rename it"},
      {"a\\\\b",
       "a\\\\b cannot be pushed: a \"\\\" in its name makes an empty, \".\" or \"..\" "
       "part of its repository path a//b; rename it"},
      {"d/.\\x",
       "d/.\\x cannot be pushed: a \"\\\" in its name makes an empty, \".\" or \"..\" "
       "part of its repository path d/./x; rename it"},
      {"e/..\\x",
       "e/..\\x cannot be pushed: a \"\\\" in its name makes an empty, \".\" or \"..\" "
       "part of its repository path e/../x; rename it"},
      {"f/x\\",
       "f/x\\ cannot be pushed: a \"\\\" in its name makes an empty, \".\" or \"..\" "
       "part of its repository path f/x/; rename it"},
      {"g\\/y",
       "g\\/y cannot be pushed: a \"\\\" in its name makes an empty, \".\" or \"..\" "
       "part of its repository path g//y; rename it"},
  };
  for (const auto& [file, error] : refused) {
    SCOPED_TRACE(file);
    write(file);
    if (file.starts_with("u/")) write("u/x");
    const std::string root = file.substr(0, file.find('/'));
    std::vector<sdk::PushFile> files;
    auto r = collect_push_files(root, files, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<CliError::Io>());
    EXPECT_EQ(r.error().text(), "IO error: " + error);
  }
  // The argument's own name counts; the folders above it do not reach the repository.
  for (const std::string root : {".\\z", "..\\top"}) {
    write(root + "/ok.txt");
    std::vector<sdk::PushFile> files;
    EXPECT_FALSE(collect_push_files(root, files, {}).has_value()) << root;
  }
  write("..\\top/a\\b.txt");
  EXPECT_EQ(walk("..\\top/a\\b.txt"), std::vector<std::string>{"a/b.txt"});
}

// The walk leaves every ".git" entry out, so a "\\" must not make a ".git" part either; other
// names stay as they are, as the walk pushes a folder of such a name.
TEST_F(PushWalkTree, BackslashMakingGitPartRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {"h/.git\\hooks\\post-checkout", "h/.git/hooks/post-checkout"},
      {"i/x\\.git", "i/x/.git"},
      {"j/x\\.git\\config", "j/x/.git/config"},
      {"k\\.git/config", "k/.git/config"},
  };
  for (const auto& [file, repository_path] : refused) {
    SCOPED_TRACE(file);
    write(file);
    const std::string root = file.substr(0, file.find('/'));
    std::vector<sdk::PushFile> files;
    auto r = collect_push_files(root, files, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              fmt::format("IO error: {} cannot be pushed: a \"\\\" in its name makes a \".git\" "
                          "part of its repository path {}, which git refuses; rename it",
                          file, repository_path));
  }
  write("l/a\\.gitx");
  write("l/a\\.GIT.txt");
  write("l/.git/config");
  EXPECT_EQ(walk("l"), (std::vector<std::string>{"l/a/.GIT.txt", "l/a/.gitx"}))
      << "a plain .git entry is left out";
}

// Parts that git takes for ".git" and refuses (fsck's hasDotgit; checkout too, where a file
// system would take them so), whether an entry's name, a piece a "\\" makes, or the argument
// itself; names that only look alike are pushed. The end-to-end tests ask git of each.
TEST_F(PushWalkTree, PartsGitTakesForDotGitRefused) {
  struct Refused {
    std::string file;
    std::string root;
    std::string repository_path;
    std::string part;
  };
  const Refused refused[] = {
      {"a/.GIT/config", "a", "a/.GIT/config", ".GIT"},
      {"b/.git.", "b", "b/.git.", ".git."},
      {"c/.GiT . ./x", "c", "c/.GiT . ./x", ".GiT . ."},
      {"d/git~1/x", "d", "d/git~1/x", "git~1"},
      {"e/GIT~1.", "e", "e/GIT~1.", "GIT~1."},
      {"f/.git:stream", "f", "f/.git:stream", ".git:stream"},
      {"g/.g\u200cit/x", "g", "g/.g\u200cit/x", ".g\u200cit"},
      {"h/.GIT\ufeff", "h", "h/.GIT\ufeff", ".GIT\ufeff"},
      {"i/x\\.GIT", "i", "i/x/.GIT", ".GIT"},
      {"j/.git/HEAD", "j/.git", ".git/HEAD", ".git"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    write(c.file);
    std::vector<sdk::PushFile> files;
    auto r = collect_push_files(c.root, files, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              fmt::format("IO error: {} cannot be pushed: its repository path {} has the part "
                          "\"{}\", which git takes for \".git\" and refuses; rename it",
                          c.file, c.repository_path, c.part));
  }
  for (const char* name : {".gitx", "git~2", "x.git", "git~1x", ".GIT.txt", "Git~10", ".gi t",
                           ".g\u200cit\u200c.", ".git\xff", "..git", "git~1\u200c"}) {
    SCOPED_TRACE(name);
    fs::remove_all("k");
    write(fs::path("k") / name);
    EXPECT_EQ(walk("k"),
              std::vector<std::string>{push_repository_path("k", fmt::format("k/{}", name))});
  }
}

TEST_F(PushWalkTree, SpecialFilesSkippedAndNamed) {
  write("s/a.txt");
  ASSERT_EQ(mkfifo("s/pipe", 0600), 0);
  fs::create_symlink("missing", "s/dangling");
  std::vector<std::string> skipped;
  EXPECT_EQ(walk("s", &skipped), std::vector<std::string>{"s/a.txt"});
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "skipping s/dangling: a symbolic link that leads nowhere",
                         "skipping s/pipe: a named pipe (FIFO), not a regular file or directory"}));
}

}  // namespace
}  // namespace qm::cli
