#include "cli/project_root.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

TEST(ProjectRoot, MarkerClassBeatsNearness) {
  testing::TempDir w;
  fs::path b = w / "a" / "b";
  fs::create_directories(b);

  // No markers anywhere under w (and none expected above the temporary directory).
  fs::path none = detect_project_root_from(b);
  if (none == b) {
    EXPECT_EQ(project_root_reason(none), "Using current directory (no project markers found)");
  }

  // requirements.txt in b, .git directory in a: the repository wins.
  write_text(b / "requirements.txt", "");
  EXPECT_EQ(detect_project_root_from(b), b);
  fs::create_directories(w / "a" / ".git");
  EXPECT_EQ(detect_project_root_from(b), w / "a");
  EXPECT_EQ(project_root_reason(w / "a"), "Found .git directory");

  // A settings file further up wins over a nearer .git.
  fs::create_directories(b / ".git");
  EXPECT_EQ(detect_project_root_from(b), b);
  fs::create_directories(w / ".quillmarsh" / "config.toml");  // a directory still counts
  EXPECT_EQ(detect_project_root_from(b), w.path());
  EXPECT_EQ(project_root_reason(w.path()), "Found existing .quillmarsh/config.toml");
}

TEST(ProjectRoot, Reasons) {
  struct Case {
    std::vector<std::string> files;
    std::string reason;
  };
  std::vector<Case> cases = {
      {{"pyproject.toml", "requirements.txt"}, "Found pyproject.toml"},
      {{"setup.cfg", "setup.py"}, "Found setup.py"},
      {{"setup.cfg", "requirements.txt"}, "Found setup.cfg"},
      {{"requirements.txt"}, "Found requirements.txt"},
      {{".git"}, "Using current directory (no project markers found)"},  // a .git file
      {{}, "Using current directory (no project markers found)"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    for (const auto& f : c.files) write_text(d / f, "");
    EXPECT_EQ(project_root_reason(d.path()), c.reason);
  }
}

TEST(ProjectRoot, LinkedWorkTreeAndSymlinkedStart) {
  if (!testing::run_capture("git --version")) GTEST_SKIP() << "git is not installed";
  testing::TempDir w;
  fs::path main = w / "main";
  std::string q = testing::shell_quote(main.string());
  ASSERT_TRUE(testing::run_capture(
      "git init -q " + q + " && git -C " + q +
      " -c user.name=t -c user.email=t@e commit -q --allow-empty -m init && git -C " + q +
      " worktree add -q " + testing::shell_quote((main / "wt").string()) + " 2>&1"));
  fs::path wt = main / "wt";
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));

  // The linked work tree's .git is a file: the walk goes on to the main repository.
  fs::create_directories(wt / "pkg");
  EXPECT_EQ(detect_project_root_from(wt / "pkg"), main);
  EXPECT_EQ(project_root_reason(main), "Found .git directory");

  // Outside any repository, a linked work tree with setup.py is found through that marker.
  testing::TempDir other;
  std::string oq = testing::shell_quote((other / "lone").string());
  ASSERT_TRUE(testing::run_capture("git -C " + q + " worktree add -q " + oq + " 2>&1"));
  write_text(other / "lone" / "setup.py", "");
  fs::create_directories(other / "lone" / "src");
  EXPECT_EQ(detect_project_root_from(other / "lone" / "src"), other / "lone");
  EXPECT_EQ(project_root_reason(other / "lone"), "Found setup.py");

  // Reached through a symbolic link, the walk climbs the canonical path.
  fs::create_directory_symlink(main / "wt" / "pkg", other / "link");
  EXPECT_EQ(detect_project_root_from(other / "link"), main);

  // The current directory is the default start.
  testing::CurrentDir cd(other / "link");
  EXPECT_EQ(detect_project_root(), main);
}

}  // namespace
}  // namespace qm::cli
