#pragma once

// A session's output on its way to the terminal. A thread of its own does the blocking writes,
// so that a terminal nobody reads (a frozen emulator, a stalled outer link) holds back only that
// thread: the session loop still hears signals and the peer, and leaves the thread behind when
// it ends. The descriptor keeps its blocking mode, which the user's shell shares.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "support/async.hpp"

namespace qm::cli {

class TerminalOutput : public std::enable_shared_from_this<TerminalOutput> {
 public:
  // The writes go to `fd` (not owned) in pieces of this size; between two pieces the thread
  // looks whether it was left, so at most one piece goes out after `stop`.
  static constexpr std::size_t kPiece = 1024;

  // Starts the writer thread; fails with std::system_error when no thread can be had. `limit`
  // bytes may wait before `write` holds its caller back.
  static std::shared_ptr<TerminalOutput> start(const support::async::Executor& ex, int fd,
                                               std::size_t limit);
  TerminalOutput(const TerminalOutput&) = delete;
  TerminalOutput& operator=(const TerminalOutput&) = delete;

  // Queues `bytes` after waiting while `limit` bytes or more wait already, so a terminal that
  // stopped reading holds back the caller (and through it the peer) instead of filling memory.
  // Dropped once stopped. Write failures are not reported: the next bytes go out as usual.
  support::async::Awaitable<void> write(std::string bytes);

  // Waits until everything queued so far has been written and the terminal has room again:
  // true then; false when it took nothing for `stall` meanwhile, or once stopped.
  support::async::Awaitable<bool> drain(std::chrono::steady_clock::duration stall);

  // Whether the descriptor would take more output now; a terminal with none left is not read.
  bool has_room() const;

  // Drops what waits and lets the thread go (it ends after its current piece); true when
  // something was still unwritten. Later writes are dropped.
  bool stop();

  // Bytes queued and not yet written.
  std::size_t pending() const { return pending_; }

  struct Shared;

 private:
  TerminalOutput(const support::async::Executor& ex, int fd, std::size_t limit);
  static support::async::Awaitable<void> count_written(
      std::shared_ptr<TerminalOutput> self, support::async::Queue<std::size_t>::Consumer written);

  support::async::Executor ex_;
  int fd_;
  std::size_t limit_;
  std::size_t pending_ = 0;
  std::size_t written_ = 0;  // all bytes written so far, to tell progress
  bool stopped_ = false;
  support::async::Notifier changed_;
  std::shared_ptr<Shared> shared_;
};

// The part shared with the writer thread.
struct TerminalOutput::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> chunks;
  std::atomic<bool> stopped = false;  // set under `mutex`; read between pieces without it
};

}  // namespace qm::cli
