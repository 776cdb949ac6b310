#include "support/term/terminal_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qm::support::TerminalWriter;

// A pipe whose reader the test controls; a small one stands for a terminal nobody reads.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  // Fills the pipe with dots: the next write waits until the test reads. How many it took.
  std::size_t fill() {
    EXPECT_GT(::fcntl(write_end, F_SETPIPE_SZ, 4096), 0);
    const int flags = ::fcntl(write_end, F_GETFL);
    EXPECT_EQ(::fcntl(write_end, F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(write_end, ".", 1)) > 0;) filled += static_cast<std::size_t>(n);
    EXPECT_EQ(::fcntl(write_end, F_SETFL, flags), 0);
    return filled;
  }
  std::string read_exactly(std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
      const auto n = ::read(read_end, buffer, std::min(sizeof buffer, size - out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // The ends stay open: an abandoned writer may still wait in a write on the pipe.
};

// Of the frames that wait, the first after lasting text (a wait's first frame, however soon the
// wait is over) and the latest are written; those between are replaced.
TEST(TerminalWriter, WritesInOrderTheFirstAndTheLatestWaitingFrames) {
  Pipe pipe;
  const auto filled = pipe.fill();
  auto writer = TerminalWriter::start(pipe.write_end);
  ASSERT_TRUE(writer);
  // The first text is taken up and waits in its write; what follows waits in the queue.
  writer->queue("a\n");
  while (writer->pending() != 2) std::this_thread::yield();
  writer->queue("[1]", TerminalWriter::Kind::Transient);
  writer->queue("[2]", TerminalWriter::Kind::Transient);
  writer->queue("[3]", TerminalWriter::Kind::Transient);
  writer->queue("[clear]", TerminalWriter::Kind::Transient);
  writer->queue("b\n");
  writer->queue("[4]", TerminalWriter::Kind::Transient);
  writer->queue("[clear]", TerminalWriter::Kind::Transient);
  writer->queue("c\n");
  EXPECT_EQ(writer->pending(), 2 + 3 + 7 + 2 + 3 + 7 + 2u);
  EXPECT_EQ(pipe.read_exactly(filled), std::string(filled, '.'));
  EXPECT_TRUE(writer->flush(60s));
  EXPECT_EQ(pipe.read_exactly(26), "a\n[1][clear]b\n[4][clear]c\n");
  EXPECT_EQ(writer->written(), 26u);
}

TEST(TerminalWriter, WaitsEndOnReleaseAndTheEndingGivesUp) {
  Pipe pipe;
  (void)pipe.fill();
  auto writer = TerminalWriter::start(pipe.write_end);
  ASSERT_TRUE(writer);
  writer->queue(std::string(3 * TerminalWriter::kPiece, 'x'));
  // Nothing is taken: a stall ends the wait, however long the flush would otherwise be.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer->flush(50ms));
  EXPECT_FALSE(writer->flush_before_end(50ms, std::chrono::steady_clock::now() + 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  // Threads waiting for room or for the terminal go on once released.
  std::thread waiting([&] {
    EXPECT_FALSE(writer->wait_for_room(TerminalWriter::kPiece));
    EXPECT_FALSE(writer->flush());
  });
  std::this_thread::sleep_for(10ms);
  writer->release();
  waiting.join();
  EXPECT_TRUE(writer->released());
  // Sealed, only an ending's last words are still taken; dropped, what waited goes, and they
  // follow the piece under way once the terminal reads again.
  writer->seal();
  EXPECT_FALSE(writer->queue("late\n"));
  EXPECT_TRUE(writer->drop());
  EXPECT_TRUE(writer->queue("last words\n", TerminalWriter::Kind::Lasting, true));
  std::string seen;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const auto n = ::read(pipe.read_end, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, n);
      if (seen.ends_with("last words\n")) break;
    }
  });
  EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
  reader.join();
  const auto text = seen.substr(seen.find_first_not_of('.'));
  EXPECT_EQ(text, std::string(TerminalWriter::kPiece, 'x') + "last words\n");
  EXPECT_FALSE(writer->stop());
  EXPECT_FALSE(writer->queue("after the stop"));
}

// An ending's last words follow the piece under way, ahead of what waited, on a line of their
// own where the drop cut a line short; after whole lines they add nothing.
TEST(TerminalWriter, LastWordsAfterADropStartALineOfTheirOwn) {
  Pipe pipe;
  // The writer holds after its first piece until the test has dropped what follows.
  std::mutex mutex;
  std::condition_variable changed;
  int pieces = 0;
  bool go_on = false;
  auto writer = TerminalWriter::start(pipe.write_end, [&] {
    std::unique_lock lock(mutex);
    ++pieces;
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
    return true;
  });
  ASSERT_TRUE(writer);
  writer->queue(std::string(3 * TerminalWriter::kPiece, 'x') + "\n");
  writer->queue("waiting\n");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pieces == 1; });
  }
  EXPECT_TRUE(writer->drop());
  writer->seal();
  EXPECT_TRUE(writer->queue_last_words("last words\n"));
  {
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(pipe.read_exactly(TerminalWriter::kPiece + 12),
            std::string(TerminalWriter::kPiece, 'x') + "\nlast words\n");
  EXPECT_TRUE(writer->queue_last_words("more\n"));
  EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(pipe.read_exactly(5), "more\n");
}

TEST(TerminalWriter, WaitForRoomHoldsTheWriterBackUntilTheTerminalReads) {
  Pipe pipe;
  const auto filled = pipe.fill();
  auto writer = TerminalWriter::start(pipe.write_end);
  ASSERT_TRUE(writer);
  writer->queue(std::string(8192, 'x'));
  std::atomic<bool> room = false;
  std::thread waiting([&] { room = writer->wait_for_room(4096); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(room.load());
  EXPECT_EQ(pipe.read_exactly(filled + 8192), std::string(filled, '.') + std::string(8192, 'x'));
  waiting.join();
  EXPECT_TRUE(room.load());
}

}  // namespace
