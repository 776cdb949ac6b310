#include "support/term/terminal_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "unit/core_test_support.hpp"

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

// Holds the writer after its first piece until `let_go`, and is not called again, so that the
// writer thread never calls it once the test is over.
struct FirstPieceHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool go_on = false;

  TerminalWriter::Progress hook() {
    return [this] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
      return false;
    };
  }
  void wait_until_held() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex);
      go_on = true;
    }
    changed.notify_all();
  }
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
  ASSERT_TRUE(qm::testing::eventually(
      [&] { return qm::testing::some_thread_blocked_in({SYS_write}, pipe.write_end); }));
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
  // Threads waiting for room or for the terminal go on once released: each is seen waiting
  // (in the system call under a condition variable's wait) before the release.
  std::atomic<pid_t> for_room = 0, for_terminal = 0;
  std::thread waiting_for_room([&] {
    for_room = qm::testing::thread_id();
    EXPECT_FALSE(writer->wait_for_room(TerminalWriter::kPiece));
  });
  std::thread waiting_for_terminal([&] {
    for_terminal = qm::testing::thread_id();
    EXPECT_FALSE(writer->flush());
  });
  for (auto* tid : {&for_room, &for_terminal}) {
    EXPECT_TRUE(qm::testing::eventually(
        [&] { return *tid != 0 && qm::testing::blocked_in(*tid, {SYS_futex}); }));
  }
  writer->release();
  waiting_for_room.join();
  waiting_for_terminal.join();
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
  FirstPieceHold hold;
  auto writer = TerminalWriter::start(pipe.write_end, hold.hook());
  ASSERT_TRUE(writer);
  writer->queue(std::string(3 * TerminalWriter::kPiece, 'x') + "\n");
  writer->queue("waiting\n");
  hold.wait_until_held();
  EXPECT_TRUE(writer->drop());
  writer->seal();
  EXPECT_TRUE(writer->queue_last_words("last words\n"));
  hold.let_go();
  EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(pipe.read_exactly(TerminalWriter::kPiece + 12),
            std::string(TerminalWriter::kPiece, 'x') + "\nlast words\n");
  EXPECT_TRUE(writer->queue_last_words("more\n"));
  EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(pipe.read_exactly(5), "more\n");
}

// An ending that gives up on what waits keeps its last words: queued ones go next, on a line of
// their own, and ones already under way go on, neither cut short nor said twice.
TEST(TerminalWriter, DroppingForLastWordsKeepsThemWaitingOrUnderWay) {
  const std::string long_words = std::string(TerminalWriter::kPiece, 'w') + " and more\n";
  struct Case {
    const char* name;
    std::string first;  // under way when the ending drops
    std::string want;
  };
  const Case cases[] = {
      {"waiting behind a line cut short", std::string(3 * TerminalWriter::kPiece, 'x') + "\n",
       std::string(TerminalWriter::kPiece, 'x') + "\nlast words\n"},
      {"under way", long_words, long_words + "last words\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    // The writer holds after its first piece until the test has dropped.
    FirstPieceHold hold;
    auto writer = TerminalWriter::start(pipe.write_end, hold.hook());
    ASSERT_TRUE(writer);
    if (c.first == long_words) {
      EXPECT_TRUE(writer->queue_last_words(c.first));
    } else {
      writer->queue(c.first);
    }
    writer->queue("waiting\n");
    EXPECT_TRUE(writer->queue_last_words("last words\n"));
    hold.wait_until_held();
    EXPECT_TRUE(writer->drop_all_but_last_words());
    writer->seal();
    hold.let_go();
    EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(pipe.read_exactly(c.want.size()), c.want);
    EXPECT_TRUE(writer->queue_last_words("end\n"));
    EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(pipe.read_exactly(4), "end\n");
  }
}

// Holds the writer thread before it takes up any text, as a system that runs it late does.
struct LateStart {
  std::mutex mutex;
  std::condition_variable changed;
  bool go_on = false;

  TerminalWriter::Starting hook() {
    return [this] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return go_on; });
    };
  }
  void let_go() {
    {
      std::lock_guard lock(mutex);
      go_on = true;
    }
    changed.notify_all();
  }
};

// A wait that gives up when the descriptor takes nothing for a while counts that while from when
// the thread starts: a thread that a busy machine starts late has written nothing, and says
// nothing of the terminal. Before, the ending's last line was lost when the thread started a
// second or more late. The deadline of an ending still bounds the wait.
TEST(TerminalWriter, AStallIsCountedFromWhenTheThreadStarts) {
  for (const bool before_end : {false, true}) {
    SCOPED_TRACE(before_end ? "flush before the end" : "flush");
    Pipe pipe;
    LateStart late;
    auto writer = TerminalWriter::start(pipe.write_end, {}, late.hook());
    ASSERT_TRUE(writer);
    writer->queue("last line\n");
    // A stall of a second, in which a thread that runs writes a line however busy the machine;
    // before the thread runs, the flush gives it seconds, more than the two stalls let pass.
    constexpr auto kStall = 1s;
    std::atomic<pid_t> waiter_id = 0;
    bool flushed = false;
    std::thread waiter([&] {
      waiter_id = qm::testing::thread_id();
      flushed = before_end
                    ? writer->flush_before_end(kStall, std::chrono::steady_clock::now() + 60s)
                    : writer->flush(kStall);
    });
    // The flush waits (seen in /proc: in the system call under its condition variable's
    // wait), then two of its stalls pass, in which the thread has not started: it still waits.
    // A flush that counted the stall from its own start would have been woken by its time-out
    // by then, and be running or gone. The time is the case here, and only a lower bound: a
    // busy machine makes it longer, and the flush gives a thread that has not started seconds.
    EXPECT_TRUE(qm::testing::eventually(
        [&] { return waiter_id != 0 && qm::testing::blocked_in(waiter_id, {SYS_futex}); }));
    std::this_thread::sleep_for(2 * kStall);
    EXPECT_TRUE(qm::testing::blocked_in(waiter_id, {SYS_futex}))
        << "gave up on a thread that had not started";
    late.let_go();
    waiter.join();
    EXPECT_TRUE(flushed);
    ASSERT_EQ(writer->written(), 10u);
    EXPECT_EQ(pipe.read_exactly(10), "last line\n");
  }
  Pipe pipe;
  LateStart late;
  auto writer = TerminalWriter::start(pipe.write_end, {}, late.hook());
  ASSERT_TRUE(writer);
  writer->queue("never\n");
  EXPECT_FALSE(writer->flush_before_end(50ms, std::chrono::steady_clock::now() + 200ms));
  late.let_go();
  // Done with `late` before it goes: the thread has written once it has left the hook.
  EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
}

// What an ending keeps, or what is queued after a drop, is written however late the writer
// thread starts: nothing of it was under way when the ending dropped what waited.
TEST(TerminalWriter, AWriterThatStartsLateWritesWhatTheDropKept) {
  struct Case {
    const char* name;
    void (*before_start)(TerminalWriter&);
    std::string want;
  };
  const Case cases[] = {
      {"last words queued first, the rest dropped",
       [](TerminalWriter& w) {
         EXPECT_TRUE(w.queue_last_words("finishing\n"));
         w.queue("waiting\n");
         EXPECT_TRUE(w.drop_all_but_last_words());
         w.seal();
       },
       "finishing\n"},
      {"last words after dropped text",
       [](TerminalWriter& w) {
         w.queue("waiting\n");
         EXPECT_TRUE(w.queue_last_words("finishing\n"));
         EXPECT_TRUE(w.drop_all_but_last_words());
       },
       "finishing\n"},
      {"text queued after a drop of nothing",
       [](TerminalWriter& w) {
         EXPECT_FALSE(w.drop());
         w.queue("after\n");
       },
       "after\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    LateStart late;
    auto writer = TerminalWriter::start(pipe.write_end, {}, late.hook());
    ASSERT_TRUE(writer);
    c.before_start(*writer);
    EXPECT_EQ(writer->pending(), c.want.size());
    late.let_go();
    EXPECT_TRUE(writer->flush_before_end(60s, std::chrono::steady_clock::now() + 60s));
    // Read only what was written: a read of what never comes would wait for ever.
    EXPECT_EQ(writer->written(), c.want.size());
    if (writer->written() == c.want.size()) {
      EXPECT_EQ(pipe.read_exactly(c.want.size()), c.want);
    }
  }
}

TEST(TerminalWriter, WaitForRoomHoldsTheWriterBackUntilTheTerminalReads) {
  Pipe pipe;
  const auto filled = pipe.fill();
  auto writer = TerminalWriter::start(pipe.write_end);
  ASSERT_TRUE(writer);
  writer->queue(std::string(8192, 'x'));
  std::atomic<bool> room = false;
  std::atomic<pid_t> waiting_id = 0;
  std::thread waiting([&] {
    waiting_id = qm::testing::thread_id();
    room = writer->wait_for_room(4096);
  });
  // It waits (in the system call under a condition variable's wait) while nothing is read.
  EXPECT_TRUE(qm::testing::eventually(
      [&] { return waiting_id != 0 && qm::testing::blocked_in(waiting_id, {SYS_futex}); }));
  EXPECT_FALSE(room.load());
  EXPECT_EQ(pipe.read_exactly(filled + 8192), std::string(filled, '.') + std::string(8192, 'x'));
  waiting.join();
  EXPECT_TRUE(room.load());
}

}  // namespace
