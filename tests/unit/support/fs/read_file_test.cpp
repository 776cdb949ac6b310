#include "support/fs/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, ReadsRegularFilesAndTellsWhatElseIsThere) {
  testing::TempDir dir;
  testing::write_text(dir / "plain", "text");
  testing::write_text(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "plain", 4).value(), "text");
  EXPECT_EQ(read_file(dir / "empty", 4).value(), "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("/proc/self/pagemap", dir / "pagemap");
  fs::create_symlink("/proc/self/status", dir / "status");
  // A namespace handle is a regular file that no read gets anything from.
  fs::create_symlink("/proc/self/ns/net", dir / "netns");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    const char* name;
    const char* text;
    bool not_regular;
  };
  for (const Case& c : {
           // A FIFO without a writer would block a plain open; it must not here.
           Case{"fifo", "not a regular file: a named pipe (FIFO)", true},
           Case{"dir", "not a regular file: a directory", true},
           Case{"zero", "not a regular file: a device", true},
           Case{"pagemap", "a kernel file: its size does not tell what it holds", true},
           Case{"status", "a kernel file: its size does not tell what it holds", true},
           Case{"netns", "a kernel file: its size does not tell what it holds", true},
           Case{"socket", "not a regular file: a socket", true},
           Case{"plain", "larger than 3 B", false},
           Case{"missing", "No such file or directory (os error 2)", false},
       }) {
    auto r = read_file(dir / c.name, c.not_regular ? 1 << 20 : 3);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_EQ(is_not_regular(r.error()), c.not_regular) << c.name;
  }
  EXPECT_TRUE(is_absent(read_file(dir / "missing", 1).error()));
  EXPECT_TRUE(is_absent(read_file(dir / "plain" / "below", 1).error()));
  EXPECT_FALSE(is_absent(read_file(dir / "dir", 1).error()));
  ::close(listener);
}

// A message queue's file gives a line of its state, shorter than the size it shows: read by
// that size, it looks like a file that shrank. Where the queues' file system is mounted, one
// is a kernel file like the others.
TEST(ReadFile, MessageQueuesAreKernelFiles) {
  std::string mount_point;
  {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, type, rest; mounts >> device >> point >> type;) {
      std::getline(mounts, rest);
      if (type == "mqueue") {
        mount_point = point;
        break;
      }
    }
  }
  if (mount_point.empty()) GTEST_SKIP() << "no message queue file system is mounted";
  const std::string name = "/qm-read-file-test-" + std::to_string(::getpid());
  const mqd_t queue = ::mq_open(name.c_str(), O_CREAT | O_RDONLY, 0600, nullptr);
  if (queue == static_cast<mqd_t>(-1)) GTEST_SKIP() << "cannot make a message queue";
  auto r = read_file(mount_point + name, 1 << 20);
  ::mq_close(queue);
  ::mq_unlink(name.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a kernel file: its size does not tell what it holds");
}

// The read system calls this thread has made so far (/proc's count, read in one call of its
// own, which the next count includes).
std::uint64_t reads_so_far() {
  const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "syscr: ");
  return at ? std::strtoull(at + 7, nullptr, 10) : 0;
}

TEST(ReadFile, SizeIsRefusedBeforeAnythingIsRead) {
  testing::TempDir dir;
  // A sparse file of 64 GiB: reading it would take minutes and all of memory.
  const fs::path big = dir / "big";
  {
    testing::write_text(big, "");
    ASSERT_EQ(::truncate(big.c_str(), off_t(64) << 30), 0);
  }
  testing::write_text(dir / "small", "text");
  // Between two counts stands the first count's own read; the reads of a file read whole are
  // counted besides.
  const auto counted = [](auto&& call) {
    const std::uint64_t before = reads_so_far();
    call();
    return reads_so_far() - before - 1;
  };
  ASSERT_EQ(counted([] {}), 0u);
  EXPECT_GE(counted([&] { EXPECT_EQ(read_file(dir / "small", 1 << 20).value(), "text"); }), 1u);
  std::expected<std::string, IoError> r;
  EXPECT_EQ(counted([&] { r = read_file(big, 1 << 20); }), 0u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "larger than 1 MiB");
  EXPECT_EQ(r.error().code.value(), EFBIG);
}

TEST(ReadFile, NeverReadsPastTheSizeFoundOnTheDescriptor) {
  testing::TempDir dir;
  testing::write_text(dir / "f", "first");
  auto file = open_regular_file(dir / "f");
  ASSERT_TRUE(file);
  // Whatever happens to the path or the file after the open, the read is of what was opened,
  // as it was when opened.
  testing::write_text(dir / "g", "other");
  fs::rename(dir / "g", dir / "f");
  EXPECT_EQ(read_whole(*file, 5).value(), "first");
  const int fd = ::open((dir / "h").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  auto grows = open_regular_file(dir / "h");
  ASSERT_TRUE(grows);
  ASSERT_EQ(::write(fd, "defghij", 7), 7);
  ::close(fd);
  EXPECT_EQ(read_whole(*grows, 3).value(), "abc");
}

TEST(ReadFile, LinksOwnersAndDirectories) {
  testing::TempDir dir;
  testing::write_text(dir / "real", "x");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(read_file(dir / "link", 1).value(), "x");
  auto refused = read_file(dir / "link", 1, {.follow_links = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "a symbolic link, which is not followed here");
  EXPECT_TRUE(is_not_regular(refused.error()));

  // openat from a directory opened once: the file is the one in that directory, whatever its
  // path names by then.
  fs::create_directory(dir / "d");
  testing::write_text(dir / "d" / "f", "in d");
  auto d = open_directory(dir / "d", {.follow_links = false, .owner = Owner::SelfOrRoot});
  ASSERT_TRUE(d);
  fs::rename(dir / "d", dir / "moved");
  fs::create_directory(dir / "d");
  testing::write_text(dir / "d" / "f", "swapped");
  EXPECT_EQ(read_file("f", 10, {.dir_fd = d->get()}).value(), "in d");
  EXPECT_EQ(open_directory(dir / "real").error().code.value(), ENOTDIR);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::chown((dir / "real").c_str(), 4242, 4242), 0);
  EXPECT_EQ(read_file(dir / "real", 1).value(), "x");
  auto theirs = read_file(dir / "real", 1, {.owner = Owner::SelfOrRoot});
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().text(), "owned by another user (uid 4242)");
  EXPECT_TRUE(is_other_users(theirs.error()));
  ASSERT_EQ(::chown((dir / "moved").c_str(), 4242, 4242), 0);
  auto their_dir = open_directory(dir / "moved", {.owner = Owner::SelfOrRoot});
  ASSERT_FALSE(their_dir);
  EXPECT_TRUE(is_other_users(their_dir.error()));
}

// A file the user names as an input may be a pipe or a character device (a terminal,
// /dev/null): read to its end, waiting for a FIFO's writer as `cat` does, within the same
// limit, which also ends an endless one (/dev/zero). Folders and kernel files stay refused,
// and without the rule a pipe or a device is refused as before.
TEST(ReadFile, NamedInputsMayBePipesOrTerminals) {
  testing::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const OpenRules named{.pipes = true};
  // The writer opens once the reader waits for it, and writes each piece once the reader has
  // taken the one before and waits for more: an open that took "no writer" for the end, or a
  // read that stopped at the first piece, would give less. The reader's wait is seen in /proc.
  // Whatever happens, the writer opens (non-blocking: it fails unless a reader has the FIFO
  // open) and closes, so that a reader left waiting sees the end.
  const pid_t reader = testing::thread_id();
  std::atomic<bool> read_over = false;
  std::atomic<int> written = 0;
  const auto reader_waits = [reader] { return testing::blocked_in(reader, {SYS_poll, SYS_ppoll}); };
  auto write_late = [&](std::vector<std::string> pieces) {
    read_over = false;
    written = 0;
    return std::thread([&, pieces = std::move(pieces)] {
      const bool waits = testing::eventually(reader_waits, &read_over);
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      const auto taken = [&] {
        int left = -1;
        return ::ioctl(fd, FIONREAD, &left) == 0 && left == 0 && reader_waits();
      };
      for (const auto& p : pieces) {
        if (!waits || (written > 0 && !testing::eventually(taken, &read_over))) break;
        if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) break;
        ++written;
      }
      ::close(fd);
    });
  };
  {
    auto writer = write_late({"A=1\n", "B=2\n"});
    auto r = read_file(fifo, 1 << 20, named);
    read_over = true;
    writer.join();
    EXPECT_EQ(written, 2);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "A=1\nB=2\n");
  }
  {
    auto writer = write_late({"0123", "4567", "89"});
    auto r = read_file(fifo, 8, named);
    read_over = true;
    writer.join();
    EXPECT_EQ(written, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "larger than 8 B");
  }
  {
    // A terminal: a line, then the end of input typed at the start of the next.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    ASSERT_EQ(::write(master, "K=V\n\x04", 5), 5);
    auto r = read_file(terminal, 1 << 20, named);
    ::close(master);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "K=V\n");
  }
  testing::write_text(dir / "plain", "text");
  fs::create_directory(dir / "dir");
  EXPECT_EQ(read_file(dir / "plain", 4, named).value(), "text");
  EXPECT_EQ(read_file("/dev/null", 1 << 20, named).value(), "");
  for (const auto& [path, text] : std::vector<std::pair<fs::path, std::string>>{
           {"/dev/zero", "larger than 1 MiB"},
           {"/dev/urandom", "larger than 1 MiB"},
           {dir / "dir", "not a regular file: a directory"},
           {"/proc/self/status", "a kernel file: its size does not tell what it holds"},
       }) {
    auto r = read_file(path, 1 << 20, named);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), text) << path;
  }
  auto strict = read_file(fifo, 1 << 20);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "not a regular file: a named pipe (FIFO)");
  EXPECT_EQ(read_file("/dev/null", 1 << 20).error().text(), "not a regular file: a device");
}

TEST(ReadFile, Text) {
  testing::TempDir dir;
  testing::write_text(dir / "good", "caf\xC3\xA9");
  testing::write_text(dir / "bad", "caf\xE9");
  EXPECT_EQ(read_text_file(dir / "good", 10).value(), "caf\xC3\xA9");
  auto bad = read_text_file(dir / "bad", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qm::support
