#include "support/fs/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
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

TEST(ReadFile, SizeIsRefusedBeforeAnythingIsRead) {
  testing::TempDir dir;
  // A sparse file of 64 GiB: reading it would take minutes and all of memory.
  const fs::path big = dir / "big";
  {
    testing::write_text(big, "");
    ASSERT_EQ(::truncate(big.c_str(), off_t(64) << 30), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = read_file(big, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "larger than 1 MiB");
  EXPECT_EQ(r.error().code.value(), EFBIG);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
  // The writer comes late and writes in pieces: an open that took "no writer" for the end,
  // or a read that stopped at the first piece, would give less. It opens only once a reader
  // has (a non-blocking open fails until then), so it never outlives a reader that gave up.
  auto write_late = [&](std::vector<std::string> pieces) {
    return std::thread([&fifo, pieces = std::move(pieces)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int fd = -1;
      for (int tries = 0; fd < 0 && tries < 1500; ++tries) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      for (const auto& p : pieces) {
        if (::write(fd, p.data(), p.size()) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::close(fd);
    });
  };
  {
    auto writer = write_late({"A=1\n", "B=2\n"});
    auto r = read_file(fifo, 1 << 20, named);
    writer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "A=1\nB=2\n");
  }
  {
    auto writer = write_late({"0123", "4567", "89"});
    auto r = read_file(fifo, 8, named);
    writer.join();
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
