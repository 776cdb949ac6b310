#include "support/fs/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeWithModeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  fs::path target = dir / "creds.toml";
  testing::write_text(target, "old contents that are longer than the new ones");
  fs::permissions(target, fs::perms::all);  // 0777, wider than wanted

  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(testing::read_text(target), "new");
  EXPECT_EQ(testing::file_mode(target), 0600u);
  ASSERT_TRUE(write_file_atomic(dir / "other", "x", 0644));
  EXPECT_EQ(testing::file_mode(dir / "other"), 0644u);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"creds.toml", "other"}));
}

TEST(AtomicFile, FailedWriteKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testing::TempDir dir;
  fs::path sub = dir / "locked";
  fs::create_directory(sub);
  testing::write_text(sub / "f", "precious");
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = write_file_atomic(sub / "f", "new");
  fs::permissions(sub, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Permission denied (os error 13)");
  EXPECT_EQ(testing::read_text(sub / "f"), "precious");
}

TEST(AtomicFile, WriteFailingMidwayKeepsOldFileAndLeavesNoTemporary) {
  // A file-size limit makes the write fail after the temporary file exists, also for root.
  testing::TempDir dir;
  testing::write_text(dir / "f", "old");
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_file_atomic(dir / "f", std::string(100, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "File too large (os error 27)");
  EXPECT_EQ(testing::read_text(dir / "f"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, TargetIsADirectory) {
  testing::TempDir dir;
  fs::create_directory(dir / "d");
  EXPECT_FALSE(write_file_atomic(dir / "d", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Both ways of replacing go through one writer: downloads follow a link and keep the old
// file's mode; private files replace whatever is at the path with exactly their mode.
TEST(AtomicFile, StreamedAndPrivateReplacements) {
  testing::TempDir dir;
  testing::write_text(dir / "real", "old");
  fs::permissions(dir / "real", fs::perms(0640));
  fs::create_symlink("real", dir / "link");

  auto download = StreamingFileWriter::open(dir / "link");
  ASSERT_TRUE(download);
  ASSERT_TRUE(download->write("new "));
  ASSERT_TRUE(download->write("data"));
  EXPECT_EQ(testing::read_text(dir / "real"), "old");
  ASSERT_TRUE(download->commit());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(testing::read_text(dir / "real"), "new data");
  EXPECT_EQ(testing::file_mode(dir / "real"), 0640u);

  {
    auto dropped = StreamingFileWriter::open(dir / "real");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("lost"));
  }
  EXPECT_EQ(testing::read_text(dir / "real"), "new data");

  ASSERT_TRUE(write_file_atomic(dir / "link", "private", 0600));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(testing::read_text(dir / "link"), "private");
  EXPECT_EQ(testing::file_mode(dir / "link"), 0600u);
  EXPECT_EQ(testing::read_text(dir / "real"), "new data");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "real"}));
}

TEST(AtomicFile, CreateDirAll) {
  testing::TempDir dir;
  EXPECT_TRUE(create_dir_all(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(dir / "a" / "b"));  // already there
  testing::write_text(dir / "file", "");
  auto r = create_dir_all(dir / "file" / "sub");
  ASSERT_FALSE(r);
  // The error of the step that failed: mkdir below a regular file.
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
  EXPECT_EQ(create_dir_all(dir / "file" / "sub" / "deeper").error().text(),
            "Not a directory (os error 20)");
  EXPECT_FALSE(create_dir_all(dir / "file"));
  // A dangling link is in the way: the error names that, not the missing target.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto dangling = create_dir_all(dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), "File exists (os error 17)");
}

TEST(AtomicFile, ReadRegularFileNeverBlocks) {
  testing::TempDir dir;
  testing::write_text(dir / "plain", "text");
  EXPECT_EQ(read_regular_file(dir / "plain").value(), "text");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  for (const char* name : {"fifo", "dir"}) {
    auto r = read_regular_file(dir / name);  // a FIFO without a writer would block a plain open
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "not a regular file") << name;
  }
  EXPECT_EQ(read_regular_file(dir / "missing").error().text(),
            "No such file or directory (os error 2)");
}

TEST(AtomicFile, ReadText) {
  testing::TempDir dir;
  testing::write_text(dir / "good", "caf\xC3\xA9");
  testing::write_text(dir / "bad", "caf\xE9");
  EXPECT_EQ(read_text_file(dir / "good").value(), "caf\xC3\xA9");
  auto bad = read_text_file(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(dir / "missing").error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(path_exists(dir / "good"));
  EXPECT_FALSE(path_exists(dir / "missing"));
}

TEST(AtomicFile, Utf8Validation) {
  for (const char* good : {"", "ascii", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace qm::support
