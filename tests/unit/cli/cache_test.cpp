#include "cli/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "unit/core_test_support.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 1024;

class CacheTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  support::EnvLookup env = testing::fixed_env({{"HOME", home.path().string()}});
};

TEST_F(CacheTest, EntryPathIsSha256OfKey) {
  fs::path dir = cache_dir("parse", env).value();
  EXPECT_EQ(dir, home / ".quillmarsh" / "cache" / "parse");
  std::string key = "https://example.com/doc.pdf|pages=1-3 \xC3\xA9";
  auto digest = testing::run_capture(
      "python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest(), "
      "end=\"\")' " +
      testing::shell_quote(key));
  ASSERT_TRUE(digest);
  EXPECT_EQ(cache_entry_path(dir, key), dir / (*digest + ".txt"));
  EXPECT_FALSE(fs::exists(dir));  // computing paths touches nothing
}

TEST_F(CacheTest, WriteThenRead) {
  fs::path dir = cache_dir("pty_tokens", env).value();
  EXPECT_EQ(cache_read(dir, "never", kLimit), std::nullopt);
  cache_write(dir, "k", "text\nwith lines\xC3\xA9");
  cache_write(dir, "empty", "");
  cache_write(dir, "K", "upper");
  EXPECT_EQ(cache_read(dir, "k", kLimit), "text\nwith lines\xC3\xA9");
  EXPECT_EQ(cache_read(dir, "empty", kLimit), "");
  EXPECT_EQ(cache_read(dir, "K", kLimit), "upper");
  EXPECT_NE(cache_entry_path(dir, "k"), cache_entry_path(dir, "K"));
  EXPECT_EQ(testing::file_mode(cache_entry_path(dir, "k")), 0600u);
  cache_write(dir, "k", "replaced");
  EXPECT_EQ(cache_read(dir, "k", kLimit), "replaced");
}

TEST_F(CacheTest, HandPlacedFilesAndFailures) {
  fs::path dir = cache_dir("parse", env).value();
  testing::write_text(cache_entry_path(dir, "by hand"), "placed");
  EXPECT_EQ(cache_read(dir, "by hand", kLimit), "placed");
  testing::write_text(cache_entry_path(dir, "latin1"), "caf\xE9");
  EXPECT_EQ(cache_read(dir, "latin1", kLimit), std::nullopt);
}

// Whoever can write the cache folder (a shared home, a folder made by hand) must not be able to
// answer for it: only this user's own regular file is served. Anything else is a miss at
// once: no link is followed, no FIFO waited on, no device read.
TEST_F(CacheTest, OnlyOwnRegularEntriesAreServed) {
  const fs::path dir = cache_dir("parse", env).value();
  const fs::path entry = cache_entry_path(dir, "k");
  const fs::path own = home / "own.txt";
  testing::write_text(own, "a file of this user's");
  const fs::path theirs = home / "theirs.txt";
  testing::write_text(theirs, "planted");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool needs_root = false;  // to own a file as another user
  };
  const std::vector<Case> cases = {
      {"link to a file of ours", [&] { fs::create_symlink(own, entry); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", entry); }},
      {"link to a kernel file", [&] { fs::create_symlink("/proc/self/environ", entry); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directory(entry); }},
      {"larger than the limit", [&] { testing::write_text(entry, std::string(kLimit + 1, 'x')); }},
      {"another user's file",
       [&] {
         fs::copy_file(theirs, entry);
         ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
       },
       true},
  };
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    fs::remove_all(entry);
    c.plant();
    EXPECT_EQ(cache_read(dir, "k", kLimit), std::nullopt);
    EXPECT_EQ(cache_read(dir, "k", kLimit, std::chrono::hours(1)), std::nullopt);
  }
  // The limit is the entry's own: one at it is served.
  fs::remove_all(entry);
  testing::write_text(entry, std::string(kLimit, 'x'));
  EXPECT_EQ(cache_read(dir, "k", kLimit), std::string(kLimit, 'x'));
}

// Without a real, absolute home there is no cache: a relative one would put private documents
// and tokens into the working tree.
TEST(CacheHome, NoCacheWithoutARealHome) {
  for (const char* home : {"relative", ".", "./x"}) {
    SCOPED_TRACE(home);
    EXPECT_EQ(cache_dir("parse", testing::fixed_env({{"HOME", home}})), std::nullopt);
    EXPECT_EQ(cache_root(testing::fixed_env({{"HOME", home}})), std::nullopt);
  }
}

TEST_F(CacheTest, BlockedRootIsSilent) {
  testing::write_text(home / ".quillmarsh", "a regular file");
  fs::path dir = cache_dir("parse", env).value();
  cache_write(dir, "k", "v");
  EXPECT_EQ(cache_read(dir, "k", kLimit), std::nullopt);
}

}  // namespace
}  // namespace qm::cli
