#include "support/fs/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>

#include "support/text/utf8.hpp"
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
  // No rename puts a file over a non-empty directory, for root too: the write fails at the
  // last step, once the temporary file is complete.
  testing::TempDir dir;
  const fs::path target = dir / "f";
  fs::create_directory(target);
  testing::write_text(target / "inside", "precious");
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(testing::read_text(target / "inside"), "precious");
  const auto names = [](const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
    return out;
  };
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(names(target), std::vector<std::string>{"inside"});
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

std::expected<void, IoError> download(const fs::path& dest, std::string_view data) {
  auto file = StreamingFileWriter::open(dest);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto w = file->write(data); !w) return w;
  return file->commit();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

std::string read_fd_at(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  out.resize(done);
  return out;
}

// A pipe, a socket or a link to one, named through /proc: written into, not replaced. The
// path of such a descriptor reads "pipe:[N]", which no link-following could ever open.
TEST(StreamingFileWriter, DescriptorsReachedThroughProcAreWrittenInto) {
  testing::TempDir dir;
  const std::string data = "through the descriptor";
  enum class Kind { Pipe, Socket };
  struct Case {
    const char* name;
    Kind kind;
    std::function<fs::path(int)> dest;
  };
  const Case cases[] = {
      {"pipe by /proc/self/fd", Kind::Pipe,
       [](int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }},
      {"pipe by /dev/fd", Kind::Pipe,
       [](int fd) { return fs::path("/dev/fd") / std::to_string(fd); }},
      {"socket by /proc/self/fd", Kind::Socket,
       [](int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }},
      {"socket by /dev/fd", Kind::Socket,
       [](int fd) { return fs::path("/dev/fd") / std::to_string(fd); }},
      {"link of our own to a pipe", Kind::Pipe,
       [&](int fd) {
         fs::path link = dir / "link";
         fs::remove(link);
         fs::create_symlink(fs::path("/proc/self/fd") / std::to_string(fd), link);
         return link;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.kind == Kind::Pipe ? ::pipe(fds) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int read_end = fds[0], write_end = fds[1];
    auto r = download(c.dest(write_end), data);
    ::close(write_end);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_EQ(read_fd_at(read_end, data.size() + 1), data);
    ::close(read_end);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link"}));
}

// A regular file named through /proc is replaced where it really is; one that has no path
// any more (deleted, still open) is written in place, from a temporary file of its own.
TEST(StreamingFileWriter, RegularFilesReachedThroughProc) {
  testing::TempDir dir, spool;
  testing::EnvVar tmpdir("TMPDIR", spool.path().string());
  testing::write_text(dir / "out", "old");
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fs::path by_fd = fs::path("/dev/fd") / std::to_string(fd);
  ASSERT_TRUE(download(by_fd, "replaced"));
  EXPECT_EQ(testing::read_text(dir / "out"), "replaced");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out"}));
  ::close(fd);

  testing::write_text(dir / "gone", "old contents");
  fd = ::open((dir / "gone").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::remove(dir / "gone");
  ASSERT_TRUE(download(fs::path("/proc/self/fd") / std::to_string(fd), "new"));
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "new");
  ::close(fd);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out"}));
  EXPECT_TRUE(names_in(spool.path()).empty());
}

TEST(StreamingFileWriter, KeepsOwnerGroupModeAndHardLinks) {
  testing::TempDir dir;
  testing::write_text(dir / "a", "old");
  fs::create_hard_link(dir / "a", dir / "b");
  const auto before = stat_of(dir / "a");
  ASSERT_TRUE(download(dir / "a", "linked"));
  EXPECT_EQ(stat_of(dir / "a").st_ino, before.st_ino);
  EXPECT_EQ(stat_of(dir / "a").st_nlink, 2u);
  EXPECT_EQ(testing::read_text(dir / "b"), "linked");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b"}));

  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  testing::write_text(dir / "theirs", "old");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0640), 0);
  ASSERT_TRUE(download(dir / "theirs", "new"));
  const auto after = stat_of(dir / "theirs");
  EXPECT_EQ(std::make_pair(after.st_uid, after.st_gid), std::make_pair(65534u, 65534u));
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(testing::read_text(dir / "theirs"), "new");
}

// Runs `body` in a child process without root's power over permissions; its text result.
std::string as_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : "setuid failed";
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out = read_fd_at(fds[0], 4096);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// A user who may write DEST but not create files beside it still gets the download, through
// a temporary file in the temporary directory; one who may write neither gets DEST's error.
TEST(StreamingFileWriter, DirectoryWithoutRoomForTheTemporaryFile) {
  testing::TempDir dir, spool;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(spool.path(), fs::perms(01777));
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  testing::write_text(locked / "open", "old");
  testing::write_text(locked / "closed", "old");
  fs::permissions(locked / "open", fs::perms(0666));
  fs::permissions(locked / "closed", fs::perms(0644));
  if (::geteuid() != 0) {
    fs::permissions(locked, fs::perms(0555));
    fs::permissions(locked / "closed", fs::perms(0444));
  }
  const auto before = stat_of(locked / "open");
  testing::EnvVar tmpdir("TMPDIR", spool.path().string());

  const std::string result = as_unprivileged([&] {
    auto open = download(locked / "open", "new");
    auto closed = download(locked / "closed", "new");
    return (open ? std::string("ok") : open.error().text()) + "|" +
           (closed ? std::string("ok") : closed.error().text());
  });
  fs::permissions(locked, fs::perms(0755));
  EXPECT_EQ(result, "ok|" + (locked / "closed").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(testing::read_text(locked / "open"), "new");
  EXPECT_EQ(stat_of(locked / "open").st_ino, before.st_ino);
  EXPECT_EQ(testing::read_text(locked / "closed"), "old");
  EXPECT_EQ(names_in(locked), (std::vector<std::string>{"closed", "open"}));
  EXPECT_TRUE(names_in(spool.path()).empty());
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
