#include "support/fs/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/clock.hpp"
#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_text;
using qm::testing::TempDir;
using qm::testing::write_text;

const SaveRules kRules{.limit = 1 << 20};

// Whether the kernel lists a waiter for a flock on the file with this inode (/proc/locks
// shows one as "N: -> FLOCK ... MAJ:MIN:INODE ...").
bool someone_waits_for(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.size() > suffix.size() && field.ends_with(suffix)) return true;
    }
  }
  return false;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two updates of one file at once: the second reads only once the first has committed, so it
// builds on the first one's change instead of dropping it. The first commits only once the
// second is either waiting for the lock (as the kernel lists it) or has read without one,
// which is the lost update the lock exists to prevent.
TEST(SavedFileUpdate, ASecondUpdateWaitsAndKeepsTheFirstOnesChange) {
  TempDir dir;
  const fs::path file = dir / "settings.toml";
  write_text(file, "start\n");

  auto begun = SavedFileUpdate::begin(file, kRules);
  ASSERT_TRUE(begun) << begun.error().text();
  std::optional<SavedFileUpdate> first(std::move(*begun));
  struct stat lock_st {};
  ASSERT_EQ(::stat((dir / ".settings.toml.lock").c_str(), &lock_st), 0);

  std::atomic<bool> second_read = false;
  std::string second_error;
  std::thread second([&] {
    auto update = SavedFileUpdate::begin(file, kRules);
    second_read = true;
    if (!update) {
      second_error = update.error().text();
      return;
    }
    auto done = update->commit(update->contents().value_or("") + "second\n");
    if (!done) second_error = done.error().text();
  });
  while (!second_read && !someone_waits_for(lock_st.st_ino)) std::this_thread::yield();
  ASSERT_TRUE(first->commit(*first->contents() + "first\n"));
  first.reset();  // lets the lock go
  second.join();
  EXPECT_EQ(second_error, "");
  EXPECT_EQ(read_text(file), "start\nfirst\nsecond\n");
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{".settings.toml.lock", "settings.toml"}));
}

// A link names the file that changes; the lock stays beside the link, and nothing of the
// save's lands in the link's folder but the file.
TEST(SavedFileUpdate, WritesThroughLinksAndKeepsThem) {
  TempDir home;
  TempDir elsewhere;
  write_text(elsewhere / "real", "old");
  fs::create_symlink(elsewhere / "real", home / "hop");
  fs::create_symlink("hop", home / "link");
  {
    auto update = SavedFileUpdate::begin(home / "link", kRules);
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->contents(), "old");
    EXPECT_EQ(update->location(), elsewhere / "real");
    ASSERT_TRUE(update->commit("new"));
  }
  EXPECT_TRUE(fs::is_symlink(home / "link"));
  EXPECT_TRUE(fs::is_symlink(home / "hop"));
  EXPECT_EQ(read_text(elsewhere / "real"), "new");
  EXPECT_EQ(qm::testing::file_mode(elsewhere / "real"), 0600u);
  EXPECT_EQ(entries_of(elsewhere.path()), (std::vector<std::string>{"real"}));
  EXPECT_EQ(entries_of(home.path()), (std::vector<std::string>{".link.lock", "hop", "link"}));

  // A link to nothing yet: the file is made where it points.
  fs::remove(elsewhere / "real");
  auto update = SavedFileUpdate::begin(home / "link", kRules);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->contents(), std::nullopt);
  ASSERT_TRUE(update->commit("made"));
  EXPECT_EQ(read_text(elsewhere / "real"), "made");
}

// What the reader refuses is not replaced either, and nothing is written.
TEST(SavedFileUpdate, RefusesWhatTheReaderRefuses) {
  TempDir dir;
  struct Case {
    std::string name;
    fs::path target;
    std::string error;
  };
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir / "big";
  write_text(big, "");
  fs::resize_file(big, (1 << 20) + 1);
  std::vector<Case> cases = {
      {"device", "/dev/zero", " (a link to /dev/zero): not a regular file: a device"},
      {"kernel file", "/proc/self/environ", ": a kernel file"},
      {"FIFO", fifo, " (a link to " + fifo.string() + "): not a regular file: a named pipe"},
      {"past the limit", big, " (a link to " + big.string() + "): larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir / ("to-" + c.name);
    fs::create_symlink(c.target, link);
    auto update = SavedFileUpdate::begin(link, SaveRules{.limit = 1 << 20, .lock = false});
    ASSERT_FALSE(update);
    EXPECT_TRUE(update.error().text().starts_with("cannot read " + link.string()))
        << update.error().text();
    EXPECT_NE(update.error().text().find(c.error), std::string::npos) << update.error().text();
  }
  EXPECT_EQ(fs::file_size(big), (1u << 20) + 1);
}

// Temporary files of saves killed more than a day ago go with the next save; younger ones,
// others' and other names stay.
TEST(SavedFileUpdate, CommitRemovesStaleTemporaryFiles) {
  TempDir dir;
  const fs::path file = dir / "credentials.toml";
  auto age = [](const fs::path& p, std::chrono::hours hours) {
    const auto when = std::chrono::system_clock::now() - hours;
    const timespec times[2] = {
        {std::chrono::system_clock::to_time_t(when), 0},
        {std::chrono::system_clock::to_time_t(when), 0},
    };
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Entry {
    std::string name;
    std::chrono::hours age;
    bool stays;
  };
  std::vector<Entry> entries = {
      {".credentials.toml.qm-0123abcd", std::chrono::hours(25), false},
      {".credentials.toml.qm-89abcdef", std::chrono::hours(48), false},
      {".credentials.toml.qm-01234567", std::chrono::hours(2), true},    // may be a save under way
      {".credentials.toml.qm-0123ABCD", std::chrono::hours(48), true},   // not a name we make
      {".credentials.toml.qm-0123abcd0", std::chrono::hours(48), true},  // nor this
      {".config.toml.qm-0123abcd", std::chrono::hours(48), true},        // another file's
      {"credentials.toml.qm-0123abcd", std::chrono::hours(48), true},
  };
  for (const auto& e : entries) {
    write_text(dir / e.name, "token");
    age(dir / e.name, e.age);
  }
  // A directory or a link under such a name is not ours either.
  fs::create_directory(dir / ".credentials.toml.qm-aaaaaaaa");
  age(dir / ".credentials.toml.qm-aaaaaaaa", std::chrono::hours(48));
  fs::create_symlink("/etc/hostname", dir / ".credentials.toml.qm-bbbbbbbb");
  age(dir / ".credentials.toml.qm-bbbbbbbb", std::chrono::hours(48));

  auto update = SavedFileUpdate::begin(file, kRules);
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->commit("new"));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.stays) << e.name;
  EXPECT_TRUE(fs::is_directory(dir / ".credentials.toml.qm-aaaaaaaa"));
  EXPECT_TRUE(fs::is_symlink(dir / ".credentials.toml.qm-bbbbbbbb"));
}

// The update follows the links of the folder it locked, not of whatever holds that folder's
// name once the lock is granted: someone who may write the folder above swaps in a folder of
// their own while the update waits, whose link leads to another of the user's files.
TEST(SavedFileUpdate, FollowsTheLinksOfTheFolderItLocked) {
  TempDir top;
  const fs::path config = top / "config";
  const fs::path planted = top / "planted";
  const fs::path other_file = top / "pyproject.toml";
  fs::create_directory(config);
  fs::create_directory(planted);
  write_text(config / "credentials.toml", "mine\n");
  write_text(other_file, "theirs\n");
  fs::create_symlink(other_file, planted / "credentials.toml");

  UniqueFd config_fd(::open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(config_fd.valid());
  auto lock = FileLock::acquire(config_fd.get(), ".credentials.toml.lock");
  ASSERT_TRUE(lock);
  std::optional<FileLock> held(std::move(*lock));
  struct stat lock_st {};
  ASSERT_EQ(::stat((config / ".credentials.toml.lock").c_str(), &lock_st), 0);

  std::atomic<bool> done = false;
  std::string error;
  std::thread saver([&] {
    auto update = SavedFileUpdate::begin(config / "credentials.toml", kRules);
    if (!update) {
      error = update.error().text();
    } else if (auto committed = update->commit(update->contents().value_or("") + "saved\n");
               !committed) {
      error = committed.error().text();
    }
    done = true;
  });
  while (!done && !someone_waits_for(lock_st.st_ino)) std::this_thread::yield();
  fs::rename(config, top / "moved");
  fs::rename(planted, config);
  held.reset();
  saver.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_text(other_file), "theirs\n");
  EXPECT_EQ(read_text(top / "moved" / "credentials.toml"), "mine\nsaved\n");
}

// A link is followed only when it is the running user's or root's, whoever may own the file: a
// link that another user put into a folder anyone may write (a .gitignore in /tmp) could lead
// the save to any file the running user may change.
TEST(SavedFileUpdate, DoesNotFollowAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a link away";
  TempDir shared;
  write_text(shared / "target", "kept\n");
  const fs::path link = shared / ".gitignore";
  fs::create_symlink(shared / "target", link);
  ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
  for (Owner owner : {Owner::Anyone, Owner::SelfOrRoot}) {
    auto update =
        SavedFileUpdate::begin(link, SaveRules{.limit = 1 << 20, .owner = owner, .lock = false});
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().text(), link.string() + " is owned by another user (uid 4242)");
  }
  EXPECT_EQ(read_text(shared / "target"), "kept\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

// A file a repository carries (a .gitignore) is saved only as itself: a link there, even the
// user's own, is the repository's and could lead to any of the user's files.
TEST(SavedFileUpdate, LinksAreNotFollowedWhereTheRulesSaySo) {
  TempDir dir;
  write_text(dir / "bashrc", "kept\n");
  const fs::path link = dir / ".gitignore";
  fs::create_symlink("bashrc", link);
  auto update = SavedFileUpdate::begin(
      link,
      SaveRules{.limit = 1 << 20, .owner = Owner::Anyone, .lock = false, .follow_links = false});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text(),
            "cannot read " + link.string() + ": a symbolic link, which is not followed here");
  EXPECT_EQ(read_text(dir / "bashrc"), "kept\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

// Whatever the umask, its owner can open the lock file again: one made with mode 0 or 0400
// would refuse every later save of the file.
TEST(FileLock, LockFileStaysOpenableUnderAnyUmask) {
  for (mode_t mask : {0777, 0377, 0277, 0077, 0}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const mode_t before = ::umask(mask);
    auto update = SavedFileUpdate::begin(dir / "f", kRules);
    ::umask(before);
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(qm::testing::file_mode(dir / ".f.lock"), 0600u);
  }
}

// The room check writes beside the file and leaves nothing there.
TEST(SavedFileUpdate, CheckRoomLeavesNothing) {
  TempDir dir;
  write_text(dir / "f", "old");
  auto update = SavedFileUpdate::begin(dir / "f", kRules);
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->check_room(200000));
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{".f.lock", "f"}));
  EXPECT_EQ(read_text(dir / "f"), "old");
}

// Shared holders stand beside each other; an exclusive one stands alone, and the try never
// waits for it. Each acquire is an open of its own, as another process's would be.
TEST(FileLock, SharedAndTriedLocks) {
  TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  {
    auto one = FileLock::acquire_shared(folder.get(), "l");
    auto two = FileLock::acquire_shared(folder.get(), "l");
    ASSERT_TRUE(one && two);
    auto alone = FileLock::try_acquire(folder.get(), "l");
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->has_value()) << "shared holders keep the exclusive one out";
  }
  auto alone = FileLock::try_acquire(folder.get(), "l");
  ASSERT_TRUE(alone);
  ASSERT_TRUE(alone->has_value());
  UniqueFd other(::openat(folder.get(), "l", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_SH | LOCK_NB), 0);
  auto again = try_lock_exclusive(other.get());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  alone->reset();
  ASSERT_TRUE(lock_shared(other.get()));
  EXPECT_EQ(fs::status(dir / "l").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A link or a directory at the name is refused, never locked through.
  fs::create_symlink(dir / "l", dir / "link");
  fs::create_directory(dir / "dir");
  for (const char* name : {"link", "dir"}) {
    EXPECT_FALSE(FileLock::acquire_shared(folder.get(), name)) << name;
    EXPECT_FALSE(FileLock::try_acquire(folder.get(), name)) << name;
  }
}

// A save held within a folder (a project's root) lands only beneath it: a folder or file link
// that ends inside is followed, whatever way it takes there, and one that ends outside is
// refused, named with where it leads, and nothing is made, locked or written, beneath the root
// or outside it.
TEST(SavedFileUpdate, WithinAFolderLinksThatLeadOutAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link below the root -> its text
    std::string saved_at;  // where the file lands below the root; empty: refused
    std::string link;      // refused: the link named
    std::string leads_to;  // refused: where it leads, below the top folder ("": the top itself)
  };
  const std::vector<Case> cases = {
      {"file link out, relative", {{".q/f", "../../outside/f"}}, "", ".q/f", "outside/f"},
      {"file link out, absolute", {{".q/f", "@/outside/f"}}, "", ".q/f", "outside/f"},
      {"folder link out", {{".q", "../outside"}}, "", ".q", "outside"},
      {"folder link out, absolute", {{".q", "@/outside"}}, "", ".q", "outside"},
      {"through a link inside", {{".q", "a/../.."}, {"a", "inside"}}, "", ".q", ""},
      {"a second link leads out", {{".q", "a"}, {"a", "../outside"}}, "", ".q", "outside"},
      {"out and in again",
       {{".q/f", "../../outside/back/f"}, {"../outside/back", "@/root/inside"}},
       "inside/f",
       "",
       ""},
      {"out and back in", {{".q", "../root/inside"}}, "inside/f", "", ""},
      {"folder link inside", {{".q", "inside"}}, "inside/f", "", ""},
      {"folder link inside, absolute", {{".q", "@/root/inside"}}, "inside/f", "", ""},
      {"file link inside", {{".q/f", "../inside/g"}}, "inside/g", "", ""},
      {"file link to the root", {{".q/f", "../g"}}, "g", "", ""},
      {"dangling folder link inside", {{".q", "made"}}, "made/f", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const fs::path root = top / "root";
    fs::create_directories(root / "inside");
    fs::create_directories(top / "outside");
    write_text(top / "outside" / "f", "kept\n");
    bool folder_is_link = false;
    for (const auto& [at, text] : c.links) folder_is_link |= at == ".q";
    if (!folder_is_link) fs::create_directory(root / ".q");
    for (const auto& [at, text] : c.links) {
      std::string to = text;
      if (to.starts_with("@")) to = top.path().string() + to.substr(1);
      fs::create_symlink(to, root / at);
    }
    const SaveRules rules{.limit = 1 << 20, .within = root, .make_folder = true};
    const auto before_outside = entries_of(top / "outside");
    auto checked = SavedFileUpdate::check_within(root / ".q" / "f", rules);
    auto update = SavedFileUpdate::begin(root / ".q" / "f", rules);
    if (c.saved_at.empty()) {
      ASSERT_FALSE(checked);
      ASSERT_FALSE(update);
      const fs::path where = c.leads_to.empty() ? top.path() : top / c.leads_to;
      EXPECT_EQ(update.error().text(), (root / c.link).string() + " is a link to " +
                                           where.string() + ", outside " + root.string());
      EXPECT_EQ(checked.error().text(), update.error().text());
      EXPECT_EQ(read_text(top / "outside" / "f"), "kept\n");
      EXPECT_EQ(entries_of(top / "outside"), before_outside);
      if (!folder_is_link) {
        EXPECT_EQ(entries_of(root / ".q"), (std::vector<std::string>{"f"}));
      }
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().text();
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->location(), root / c.saved_at);
    ASSERT_TRUE(update->commit("saved\n"));
    EXPECT_EQ(read_text(root / c.saved_at), "saved\n");
    EXPECT_EQ(read_text(top / "outside" / "f"), "kept\n");
    for (const auto& [at, text] : c.links) EXPECT_TRUE(fs::is_symlink(root / at)) << at;
  }
}

// The folder made for the file is the owner's alone whatever the umask, and a save within
// the root without links changes nothing of the rest of the root.
TEST(SavedFileUpdate, WithinAFolderTheMissingFolderIsMadePrivate) {
  for (mode_t mask : {0777, 0277, 0}) {
    SCOPED_TRACE(mask);
    TempDir root;
    const mode_t before = ::umask(mask);
    auto update = SavedFileUpdate::begin(
        root / ".q" / "f", SaveRules{.limit = 1 << 20, .within = root.path(), .make_folder = true});
    ::umask(before);
    ASSERT_TRUE(update) << update.error().text();
    ASSERT_TRUE(update->commit("x"));
    EXPECT_EQ(qm::testing::file_mode(root / ".q"), 0700u);
    EXPECT_EQ(entries_of(root / ".q"), (std::vector<std::string>{".f.lock", "f"}));
  }
}

// Another thread swaps the settings folder with a link out of the root, over and over, while
// saves go on: each save lands in the root or is refused; none reaches the folder outside.
TEST(SavedFileUpdate, WithinAFolderALinkSwappedInNeverLeadsOut) {
  TempDir top;
  const fs::path root = top / "root";
  fs::create_directories(root / ".q");
  fs::create_directories(top / "outside");
  fs::create_symlink(top / "outside", root / "decoy");
  fs::create_symlink("../../outside/f", root / ".q" / "g");
  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (root / ".q").c_str(), AT_FDCWD, (root / "decoy").c_str(),
                      RENAME_EXCHANGE) == 0)
        ++swaps;
      if (::renameat2(AT_FDCWD, (root / ".q" / "f").c_str(), AT_FDCWD, (root / ".q" / "g").c_str(),
                      RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int saved = 0;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    auto update =
        SavedFileUpdate::begin(root / ".q" / "f", SaveRules{.limit = 1 << 20, .within = root});
    if (!update) {
      ++refused;
      continue;
    }
    if (update->commit("saved\n")) ++saved;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(entries_of(top / "outside"), std::vector<std::string>{});
}

// The folder to be made is missing when the save looks, and a link out (to a folder that is
// missing too) takes its place before the save makes it: nothing is made where the link leads.
TEST(SavedFileUpdate, WithinAFolderTheFolderToMakeIsNeverMadeOutside) {
  TempDir top;
  const fs::path root = top / "root";
  fs::create_directories(root);
  fs::create_directories(top / "outside");
  fs::create_symlink("../outside/made", root / "decoy");
  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    // Puts the link in the folder's place and takes it away again; a folder made there
    // meanwhile stays (a link is never renamed over it).
    while (!stop) {
      if (::renameat2(AT_FDCWD, (root / "decoy").c_str(), AT_FDCWD, (root / ".q").c_str(),
                      RENAME_NOREPLACE) == 0) {
        ++swaps;
        ::renameat2(AT_FDCWD, (root / ".q").c_str(), AT_FDCWD, (root / "decoy").c_str(),
                    RENAME_NOREPLACE);
      }
    }
  });
  int saved = 0;
  for (int i = 0; i < 2000 && !fs::exists(top / "outside" / "made"); ++i) {
    {
      auto update = SavedFileUpdate::begin(
          root / ".q" / "f", SaveRules{.limit = 1 << 20, .within = root, .make_folder = true});
      if (!update) continue;
      if (update->commit("saved\n")) ++saved;
    }
    std::error_code ec;
    fs::remove_all(root / ".q" / "f", ec);
    fs::remove(root / ".q" / ".f.lock", ec);
    fs::remove(root / ".q", ec);
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(entries_of(top / "outside"), std::vector<std::string>{});
}

// A settings folder moved out of the root while its save waits for the lock is no place for
// the save any more: refused, and nothing written there.
TEST(SavedFileUpdate, WithinAFolderMovedOutMeanwhileIsRefused) {
  TempDir top;
  const fs::path root = top / "root";
  fs::create_directories(root / ".q");
  write_text(root / ".q" / "f", "mine\n");
  UniqueFd folder(::open((root / ".q").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto lock = FileLock::acquire(folder.get(), ".f.lock");
  ASSERT_TRUE(lock);
  std::optional<FileLock> held(std::move(*lock));
  struct stat lock_st {};
  ASSERT_EQ(::stat((root / ".q" / ".f.lock").c_str(), &lock_st), 0);
  std::atomic<bool> done = false;
  std::string error;
  std::thread saver([&] {
    auto update =
        SavedFileUpdate::begin(root / ".q" / "f", SaveRules{.limit = 1 << 20, .within = root});
    if (!update) {
      error = update.error().text();
    } else if (!update->commit("saved\n")) {
      error = "commit failed";
    }
    done = true;
  });
  while (!done && !someone_waits_for(lock_st.st_ino)) std::this_thread::yield();
  fs::rename(root / ".q", top / "moved");
  held.reset();
  saver.join();
  EXPECT_EQ(error, (root / ".q").string() + " is no longer inside " + root.string());
  EXPECT_EQ(read_text(top / "moved" / "f"), "mine\n");
}

// A wait for a lock says so once it has lasted its second, then goes on waiting; one that
// gets the lock at once says nothing.
TEST(FileLock, AWaitThatLastsSaysSoOnce) {
  TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  ManualClock clock;
  int said = 0;
  {
    auto free = FileLock::acquire(folder.get(), "l", LockWait{[&] { ++said; }, &clock});
    ASSERT_TRUE(free);
  }
  EXPECT_EQ(said, 0);
  EXPECT_TRUE(clock.sleeps().empty());

  auto held = FileLock::acquire(folder.get(), "l");
  ASSERT_TRUE(held);
  std::optional<FileLock> holder(std::move(*held));
  std::atomic<bool> got = false;
  std::atomic<int> said_when_got = -1;
  std::atomic<int> said_now = 0;
  std::thread waiter([&] {
    auto lock = FileLock::acquire(folder.get(), "l", LockWait{[&] { ++said_now; }, &clock});
    said_when_got = said_now.load();
    got = lock.has_value();
  });
  while (said_now == 0) std::this_thread::yield();
  EXPECT_FALSE(got);
  holder.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(said_when_got, 1);
  auto waited = std::chrono::steady_clock::duration::zero();
  for (auto d : clock.sleeps()) waited += d;
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::milliseconds(1100));
}

// A save whose lock another run holds names the file and the lock it waits for.
TEST(SavedFileUpdate, AWaitingSaveNamesWhatItWaitsFor) {
  TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto held = FileLock::acquire(folder.get(), ".f.lock");
  ASSERT_TRUE(held);
  std::optional<FileLock> holder(std::move(*held));
  std::atomic<bool> told = false;
  std::string file_told, lock_told;
  std::thread saver([&] {
    auto update = SavedFileUpdate::begin(
        dir / "f",
        SaveRules{.limit = 1 << 20, .on_wait = [&](const fs::path& file, const fs::path& lock) {
                    file_told = file.string();
                    lock_told = lock.string();
                    told = true;
                  }});
    EXPECT_TRUE(update);
  });
  while (!told) std::this_thread::yield();
  holder.reset();
  saver.join();
  EXPECT_EQ(file_told, (dir / "f").string());
  EXPECT_EQ(lock_told, (dir / ".f.lock").string());
}

}  // namespace
}  // namespace qm::support
