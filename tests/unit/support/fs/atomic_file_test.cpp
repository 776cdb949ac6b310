#include "support/fs/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <tuple>

#include "support/fs/start_fds.hpp"
#include "support/interrupt.hpp"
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

// Runs `write` with a file-size limit of 8 bytes, which makes a write fail once the temporary
// file exists, also for root.
template <typename F>
auto with_small_file_size_limit(F write) {
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  return r;
}

TEST(AtomicFile, WriteFailingMidwayKeepsOldFileAndLeavesNoTemporary) {
  // A file-size limit makes the write fail after the temporary file exists, also for root.
  testing::TempDir dir;
  testing::write_text(dir / "f", "old");
  auto r = with_small_file_size_limit(
      [&] { return write_file_atomic(dir / "f", std::string(100, 'n')); });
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
    note_start_descriptors();  // as if the process had been started with them
    auto r = download(c.dest(write_end), data);
    ::close(write_end);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_EQ(read_fd_at(read_end, data.size() + 1), data);
    ::close(read_end);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link"}));
}

// A regular file named through /proc by a descriptor given at start gets the data through
// that descriptor, at its offset, as a shell's `>&N` would: the same file, nothing cut, even
// one that has no path any more (deleted, still open).
TEST(StreamingFileWriter, RegularFilesReachedThroughProc) {
  testing::TempDir dir, spool;
  testing::EnvVar tmpdir("TMPDIR", spool.path().string());
  testing::write_text(dir / "out", "old");
  const auto inode = stat_of(dir / "out").st_ino;
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before ", 7), 7);
  note_start_descriptors();  // as if the process had been started with it
  const fs::path by_fd = fs::path("/dev/fd") / std::to_string(fd);
  ASSERT_TRUE(download(by_fd, "new"));
  ASSERT_EQ(::write(fd, " after", 6), 6);
  EXPECT_EQ(testing::read_text(dir / "out"), "before new after");
  EXPECT_EQ(stat_of(dir / "out").st_ino, inode);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out"}));
  ::close(fd);

  testing::write_text(dir / "gone", "old contents");
  fd = ::open((dir / "gone").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  note_start_descriptors();
  fs::remove(dir / "gone");
  ASSERT_TRUE(download(fs::path("/proc/self/fd") / std::to_string(fd), "new"));
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 12);
  EXPECT_EQ(std::string(buf), "new contents");
  ::close(fd);

  // One open for reading only takes nothing, as for the shell.
  fd = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  note_start_descriptors();
  EXPECT_FALSE(download(fs::path("/dev/fd") / std::to_string(fd), "lost"));
  EXPECT_EQ(testing::read_text(dir / "out"), "before new after");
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

  const std::string result = testing::as_unprivileged([&] {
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

// Descriptors the process opened itself (a connection, a signal pipe) are never written
// through a path that reaches them; the error is a shell's for a descriptor it was not given.
TEST(StreamingFileWriter, DescriptorsOfOurOwnAreRefused) {
  testing::TempDir dir;
  note_start_descriptors();
  int pipe_fds[2], socket_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, socket_fds), 0);
  fs::create_symlink(fs::path("/proc/self/fd") / std::to_string(pipe_fds[1]), dir / "link");
  const std::vector<fs::path> dests = {
      fs::path("/dev/fd") / std::to_string(pipe_fds[1]),
      fs::path("/proc/self/fd") / std::to_string(pipe_fds[1]),
      fs::path("/proc/thread-self/fd") / std::to_string(pipe_fds[1]),
      fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(socket_fds[1]),
      fs::path("/dev/fd") / std::to_string(socket_fds[1]),
      dir / "link",
      "/dev/fd/1000",  // not open at all
  };
  for (const auto& dest : dests) {
    SCOPED_TRACE(dest.string());
    auto r = download(dest, "stray bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), dest.string() + ": Bad file descriptor (os error 9)");
  }
  char byte;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), -1);
  EXPECT_EQ(::read(socket_fds[0], &byte, 1), -1);
  for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1]}) ::close(fd);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link"}));
}

// For the life of the object, standard output is `fd`, as if the process had been started so.
class StandardOutputOnto {
 public:
  explicit StandardOutputOnto(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    note_start_descriptors();
  }
  ~StandardOutputOnto() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    note_start_descriptors();
  }

 private:
  int saved_;
};

// DEST that is our own standard output, by any name, gets the data through descriptor 1 at
// its offset, so that what the caller's shell set up (an append, a pipe) holds.
TEST(StreamingFileWriter, OwnStandardOutputIsWrittenThroughDescriptorOne) {
  testing::TempDir dir;
  testing::write_text(dir / "out", "old;");
  fs::create_hard_link(dir / "out", dir / "alias");
  const auto before = stat_of(dir / "out");
  std::string expected = "old;";
  {
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(out, 0);
    StandardOutputOnto redirected(out);
    ::close(out);
    for (const fs::path& dest :
         {fs::path("/dev/stdout"), fs::path("/dev/fd/1"), dir / "out", dir / "alias"}) {
      SCOPED_TRACE(dest.string());
      auto file = StreamingFileWriter::open(dest);
      ASSERT_TRUE(file);
      EXPECT_TRUE(file->writes_standard_output());
      ASSERT_TRUE(file->write(dest.filename().string() + ";"));
      ASSERT_TRUE(file->commit());
      expected += dest.filename().string() + ";";
    }
  }
  EXPECT_EQ(testing::read_text(dir / "out"), expected);
  EXPECT_EQ(stat_of(dir / "out").st_ino, before.st_ino);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"alias", "out"}));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StandardOutputOnto redirected(fds[1]);
    ::close(fds[1]);
    auto file = StreamingFileWriter::open("/dev/stdout");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->writes_standard_output());
    ASSERT_TRUE(file->write("piped"));
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(read_fd_at(fds[0], 6), "piped");
  ::close(fds[0]);

  // Another file is no standard output.
  auto other = StreamingFileWriter::open(dir / "other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->writes_standard_output());
}

// A file the user could not open for writing is refused before anything is written, whatever
// its links and however freely its directory takes a rename; it keeps contents and owner.
TEST(StreamingFileWriter, FileTheUserMayNotWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's files";
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path own = dir / "own";  // the unprivileged user's own directory
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    uid_t owner;
    unsigned mode;
    bool linked;
  };
  const Case cases[] = {
      {"read-only", 65534, 0444, false},
      {"read-only-linked", 65534, 0444, true},
      {"roots", 0, 0644, false},
      {"roots-linked", 0, 0644, true},
  };
  for (const auto& c : cases) {
    testing::write_text(own / c.name, "old");
    ASSERT_EQ(::chown((own / c.name).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod((own / c.name).c_str(), c.mode), 0);
    if (c.linked) fs::create_hard_link(own / c.name, own / (std::string(c.name) + ".alias"));
  }
  const std::string result = testing::as_unprivileged([&] {
    std::string out;
    for (const auto& c : cases) {
      auto r = StreamingFileWriter::open(own / c.name);
      out += (r ? std::string("opened") : r.error().text()) + "\n";
    }
    return out;
  });
  std::string expected;
  for (const auto& c : cases) {
    expected += (own / c.name).string() + ": Permission denied (os error 13)\n";
    const auto st = stat_of(own / c.name);
    EXPECT_EQ(testing::read_text(own / c.name), "old") << c.name;
    EXPECT_EQ(std::make_pair(st.st_uid, st.st_mode & 07777), std::make_pair(c.owner, c.mode))
        << c.name;
  }
  EXPECT_EQ(result, expected);
  EXPECT_EQ(names_in(own).size(), 6u);
}

// Runs `body` in a child process that is root without the power over others' files
// (CAP_FOWNER), which a sticky directory asks for; its text result.
std::string as_root_without_fowner(const std::function<std::string()>& body) {
  return testing::in_child(
      [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        data[0].effective &= ~(1u << CAP_FOWNER);
        data[0].permitted &= ~(1u << CAP_FOWNER);
        return ::syscall(SYS_capset, &header, data) == 0;
      },
      body);
}

// In a sticky directory such as /tmp, another user's writable file cannot be renamed over,
// by root either without CAP_FOWNER: it is written in place, stays the same file and keeps
// its owner, and no temporary file stays behind.
TEST(StreamingFileWriter, AnotherUsersFileInAStickyDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's files";
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path sticky = dir / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chown(sticky.c_str(), 4242, 4242), 0);
  for (const char* name : {"roots", "others"}) {
    testing::write_text(sticky / name, "old");
    ASSERT_EQ(::chmod((sticky / name).c_str(), 0666), 0);
  }
  ASSERT_EQ(::chown((sticky / "others").c_str(), 4343, 4343), 0);
  const auto roots = stat_of(sticky / "roots");
  const auto others = stat_of(sticky / "others");
  auto outcome = [](const fs::path& p) {
    auto r = download(p, "new");
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(testing::as_unprivileged([&] { return outcome(sticky / "roots"); }), "ok");
  EXPECT_EQ(as_root_without_fowner([&] { return outcome(sticky / "others"); }), "ok");
  for (const auto& [name, before] : {std::pair{"roots", roots}, std::pair{"others", others}}) {
    SCOPED_TRACE(name);
    const auto after = stat_of(sticky / name);
    EXPECT_EQ(testing::read_text(sticky / name), "new");
    EXPECT_EQ(std::make_tuple(after.st_ino, after.st_uid, after.st_mode & 07777),
              std::make_tuple(before.st_ino, before.st_uid, 0666u));
  }
  EXPECT_EQ(names_in(sticky), (std::vector<std::string>{"others", "roots"}));
}

// Every failure of a download names DEST, a full disk and a file-size limit included.
TEST(StreamingFileWriter, WriteErrorsNameDest) {
  testing::TempDir dir;
  auto full = download("/dev/full", "data");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "/dev/full: No space left on device (os error 28)");

  testing::write_text(dir / "f", "old");
  auto big = with_small_file_size_limit([&] { return download(dir / "f", std::string(100, 'n')); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), (dir / "f").string() + ": File too large (os error 27)");
  EXPECT_EQ(testing::read_text(dir / "f"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

// The writers' temporary files are registered with the interrupt clean-up from before they
// exist until the commit is over, and no longer: a signal then meets its old disposition.
TEST(StreamingFileWriter, InterruptRemovesTheTemporaryFileUntilTheCommit) {
  if (signal_ignored_at_start(SIGTERM)) GTEST_SKIP() << "SIGTERM is ignored";
  testing::TempDir dir;
  for (const bool settings : {true, false}) {
    SCOPED_TRACE(settings ? "replace" : "open");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);  // should the signal be lost
      auto file = settings ? StreamingFileWriter::replace(dir / "creds", 0600)
                           : StreamingFileWriter::open(dir / "creds");
      if (!file || !file->write("token")) ::_exit(1);
      ::kill(::getpid(), SIGTERM);
      for (;;) ::pause();  // the clean-up ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_TRUE(names_in(dir.path()).empty());

    auto file = settings ? StreamingFileWriter::replace(dir / "creds", 0600)
                         : StreamingFileWriter::open(dir / "creds");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->commit());
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    fs::remove(dir / "creds");
  }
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

TEST(AtomicFile, PathExists) {
  testing::TempDir dir;
  testing::write_text(dir / "good", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(path_exists(dir / "good"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_FALSE(path_exists(dir / "dangling"));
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
