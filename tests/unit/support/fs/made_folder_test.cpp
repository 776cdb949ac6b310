#include "support/fs/made_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fs/fd_io.hpp"
#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

namespace fs = std::filesystem;
using Why = KeptFolder::Why;

constexpr std::string_view kAlphaText = "alpha text\n";
constexpr std::string_view kBetaText = "beta text\n";

const MadeFile kMadeFiles[] = {
    {"a.txt", kAlphaText.size(),
     [](std::string_view held) { return kAlphaText.starts_with(held); }},
    {"b.txt", kBetaText.size(), [](std::string_view held) { return kBetaText.starts_with(held); }},
};

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<void, KeptFolder> remove_made_at(const fs::path& parent, const std::string& name) {
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd dir_fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return remove_made_folder(parent_fd.get(), name, dir_fd.get(), kMadeFiles);
}

// What a folder holds decides whether it goes: only the files the program writes, whole or cut
// short; anything else keeps the folder with every entry and its mode, and says which entry.
TEST(MadeFolder, GoesOnlyWhenItHoldsNothingButWhatWasWritten) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    std::optional<Why> kept;  // none: removed
    std::string entry = {};
  };
  const bool root = ::geteuid() == 0;
  const auto text = [](const fs::path& p, std::string_view t) {
    testing::write_text(p, std::string(t));
  };
  const std::vector<Case> cases = {
      {"empty", [](auto&, auto&) {}, std::nullopt},
      {"both whole",
       [&](auto& d, auto&) { text(d / "a.txt", kAlphaText), text(d / "b.txt", kBetaText); },
       std::nullopt},
      {"one cut short, one empty",
       [&](auto& d, auto&) { text(d / "a.txt", kAlphaText.substr(0, 4)), text(d / "b.txt", ""); },
       std::nullopt},
      {"another file",
       [&](auto& d, auto&) { text(d / "a.txt", kAlphaText), text(d / "thesis.tex", "x"); },
       Why::ForeignEntry, "thesis.tex"},
      {"a subfolder", [](auto& d, auto&) { fs::create_directory(d / "sub"); }, Why::ForeignEntry,
       "sub"},
      {"a folder under a file's name",
       [&](auto& d, auto&) { fs::create_directory(d / "a.txt"), text(d / "a.txt/data.csv", "1"); },
       Why::NotAFile, "a.txt"},
      {"edited", [&](auto& d, auto&) { text(d / "a.txt", "alpha, my own words\n"); },
       Why::ForeignContent, "a.txt"},
      {"longer than written",
       [&](auto& d, auto&) { text(d / "b.txt", std::string(kBetaText) + "more"); },
       Why::ForeignContent, "b.txt"},
      {"a link", [&](auto& d, auto& o) { fs::create_symlink(o / "mine.txt", d / "a.txt"); },
       Why::NotAFile, "a.txt"},
      {"a second link to a file",
       [&](auto& d, auto& o) {
         text(o / "alpha", kAlphaText);
         fs::create_hard_link(o / "alpha", d / "a.txt");
       },
       Why::NotAFile, "a.txt"},
      {"a FIFO", [](auto& d, auto&) { ::mkfifo((d / "b.txt").c_str(), 0600); }, Why::NotAFile,
       "b.txt"},
      // Read only as they are, never with a bit lent: a user cannot read them (root can).
      {"written without the owner's read bit",
       [&](auto& d, auto&) {
         text(d / "a.txt", kAlphaText), ::chmod((d / "a.txt").c_str(), 0);
         text(d / "b.txt", "");
       },
       root ? std::nullopt : std::optional(Why::Unreadable), root ? "" : "a.txt"},
      {"edited, without the owner's read bit",
       [&](auto& d, auto&) {
         text(d / "a.txt", "alpha, my own words\n"), ::chmod((d / "a.txt").c_str(), 0);
       },
       root ? Why::ForeignContent : Why::Unreadable, "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    const fs::path dir = tmp / "made";
    fs::create_directory(dir);
    fs::create_directory(tmp / "outside");
    text(tmp / "outside/mine.txt", "the user's");
    c.plant(dir, tmp / "outside");
    ::chmod(dir.c_str(), 0750);
    const auto before = entry_names(dir);
    auto gone = remove_made_at(tmp.path(), "made");
    if (!c.kept) {
      EXPECT_TRUE(gone) << static_cast<int>(gone.error().why) << " " << gone.error().entry;
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    } else {
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().why, *c.kept);
      EXPECT_EQ(gone.error().entry, c.entry);
      EXPECT_EQ(entry_names(dir), before);
      EXPECT_EQ(testing::file_mode(dir), 0750u);
      if (c.what.ends_with("read bit")) {
        EXPECT_EQ(testing::file_mode(dir / c.entry), 0u);
      }
    }
    EXPECT_EQ(testing::read_text(tmp / "outside/mine.txt"), "the user's");
  }
}

// A folder others may write goes as any other (it is shut to them before its last check), and
// keeps its mode when it stays.
TEST(MadeFolder, AFolderOthersMayWriteGoesOrKeepsItsMode) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "made";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  testing::write_text(dir / "a.txt", std::string(kAlphaText));
  EXPECT_TRUE(remove_made_at(tmp.path(), "made"));
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  testing::write_text(dir / "notes", "mine");
  EXPECT_FALSE(remove_made_at(tmp.path(), "made"));
  EXPECT_EQ(testing::file_mode(dir), 0777u);
}

// The folder is checked as its mode lets its owner, and its mode changes only once it has
// passed: a folder without the owner's write bit (a umask of 277) that holds what was written
// goes, the bit lent for the removal; one that stays keeps its mode, and so does each of its
// files (one its owner cannot read is not read with a bit lent).
TEST(MadeFolder, AFolderIsCheckedAsItsModeLetsItsOwner) {
  const std::string seen = testing::as_unprivileged([] {
    char made[] = "/tmp/qm-made-XXXXXX";
    if (!::mkdtemp(made)) return std::string("mkdtemp failed");
    const fs::path tmp = made;
    std::string out;
    struct Case {
      std::string what;
      mode_t folder_mode;
      std::string file, text;
      mode_t file_mode;
    };
    const Case cases[] = {
        {"written, no write bit", 0500, "a.txt", std::string(kAlphaText), 0400},
        {"written, read-only for all", 0555, "b.txt", "beta", 0444},
        {"another file, read-only for all", 0555, "notes", "mine", 0644},
        {"edited, no write bit", 0500, "a.txt", "alpha, mine", 0400},
        {"a file its owner cannot read", 0750, "a.txt", std::string(kAlphaText), 0},
    };
    for (const Case& c : cases) {
      const fs::path dir = tmp / "made";
      fs::create_directory(dir);
      testing::write_text(dir / c.file, c.text);
      ::chmod((dir / c.file).c_str(), c.file_mode);
      ::chmod(dir.c_str(), c.folder_mode);
      auto gone = remove_made_at(tmp, "made");
      out += c.what + ": ";
      if (gone) {
        out += fs::exists(dir) ? "said gone, still there\n" : "gone\n";
        continue;
      }
      out += fmt::format("kept ({} {}), {:o} {:o}\n", static_cast<int>(gone.error().why),
                         gone.error().entry, testing::file_mode(dir),
                         testing::file_mode(dir / c.file));
      ::chmod(dir.c_str(), 0700);
      fs::remove_all(dir);
    }
    fs::remove_all(tmp);
    return out;
  });
  EXPECT_EQ(seen,
            fmt::format("written, no write bit: gone\n"
                        "written, read-only for all: gone\n"
                        "another file, read-only for all: kept ({} notes), 555 644\n"
                        "edited, no write bit: kept ({} a.txt), 500 400\n"
                        "a file its owner cannot read: kept ({} a.txt), 750 0\n",
                        static_cast<int>(Why::ForeignEntry), static_cast<int>(Why::ForeignContent),
                        static_cast<int>(Why::Unreadable)));
}

// Removal goes through the descriptor that was checked: when the name leads to another folder
// by then (swapped in by someone who may rename entries beside it), the checked folder is
// emptied and the other one is left whole.
TEST(MadeFolder, ANameThatLeadsElsewhereIsNotRemoved) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "made");
  testing::write_text(tmp / "made/a.txt", std::string(kAlphaText));
  UniqueFd parent_fd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd dir_fd(::openat(parent_fd.get(), "made", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  // The user's own folder, empty and full, under the checked folder's name.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    fs::create_directory(tmp / "work");
    if (!empty) testing::write_text(tmp / "work/thesis.tex", "x");
    ASSERT_EQ(::renameat2(AT_FDCWD, (tmp / "made").c_str(), AT_FDCWD, (tmp / "work").c_str(),
                          RENAME_EXCHANGE),
              0);
    auto gone = remove_made_folder(parent_fd.get(), "made", dir_fd.get(), kMadeFiles);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().why, Why::Changed);
    EXPECT_EQ(entry_names(tmp / "work"), std::vector<std::string>{});  // the checked one, emptied
    EXPECT_EQ(entry_names(tmp / "made"),
              empty ? std::vector<std::string>{} : std::vector<std::string>{"thesis.tex"});
    fs::remove_all(tmp / "made");
    fs::rename(tmp / "work", tmp / "made");
  }
  // Once removed by someone else, nothing is left to do.
  fs::remove(tmp / "made");
  EXPECT_TRUE(remove_made_folder(parent_fd.get(), "made", dir_fd.get(), kMadeFiles));
}

}  // namespace
}  // namespace qm::support
