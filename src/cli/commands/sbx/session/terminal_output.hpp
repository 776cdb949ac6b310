#pragma once

// A session's output on its way to the terminal, for the session's event loop: the terminal
// writer of support/term (a thread of its own does the blocking writes) with waits the loop can
// await. A terminal nobody reads (a frozen emulator, a stalled outer link) holds back only that
// thread: the session loop still hears signals and the peer, and leaves the thread behind when
// it ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "support/async.hpp"
#include "support/term/terminal_writer.hpp"

namespace qm::cli {

class TerminalOutput : public std::enable_shared_from_this<TerminalOutput> {
 public:
  static constexpr std::size_t kPiece = support::TerminalWriter::kPiece;

  // Starts the writer thread on `fd` (not owned); fails with std::system_error when no thread
  // can be had. `limit` bytes may wait before `write` holds its caller back.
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
  bool has_room() const { return writer_->has_room(); }

  // Drops what waits and lets the thread go (it ends after its current piece); true when
  // something was still unwritten. Later writes are dropped.
  bool stop();

  // Bytes queued and not yet written.
  std::size_t pending() const { return writer_->pending(); }

 private:
  TerminalOutput(const support::async::Executor& ex, std::size_t limit);
  static support::async::Awaitable<void> hear_progress(
      std::shared_ptr<TerminalOutput> self, support::async::Queue<std::size_t>::Consumer written);

  support::async::Executor ex_;
  std::size_t limit_;
  bool stopped_ = false;
  support::async::Notifier changed_;
  std::shared_ptr<support::TerminalWriter> writer_;
  std::shared_ptr<support::async::ThreadSender<std::size_t>> written_;
};

}  // namespace qm::cli
