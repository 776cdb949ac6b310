#include "cli/commands/sbx/session/terminal_output.hpp"

#include <poll.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "support/fs/fd_io.hpp"

namespace qm::cli {

namespace asio = boost::asio;
namespace async = support::async;

namespace {

// Reports each piece written, so the loop can tell a slow terminal from one that takes nothing.
void terminal_writer_thread(int fd, std::shared_ptr<TerminalOutput::Shared> shared,
                            async::ThreadSender<std::size_t> written) {
  bool going = true;
  while (going) {
    std::string chunk;
    {
      std::unique_lock lock(shared->mutex);
      shared->ready.wait(lock, [&] { return shared->stopped || !shared->chunks.empty(); });
      if (shared->stopped) break;
      chunk = std::move(shared->chunks.front());
      shared->chunks.pop_front();
    }
    for (std::size_t at = 0; going && at < chunk.size(); at += TerminalOutput::kPiece) {
      if (shared->stopped) break;
      auto piece = std::string_view(chunk).substr(at, TerminalOutput::kPiece);
      (void)support::write_all(fd, piece);
      going = written.send(piece.size());
    }
  }
  written.finish();
}

}  // namespace

TerminalOutput::TerminalOutput(const async::Executor& ex, int fd, std::size_t limit)
    : ex_(ex), fd_(fd), limit_(limit), changed_(ex), shared_(std::make_shared<Shared>()) {}

std::shared_ptr<TerminalOutput> TerminalOutput::start(const async::Executor& ex, int fd,
                                                      std::size_t limit) {
  std::shared_ptr<TerminalOutput> output(new TerminalOutput(ex, fd, limit));
  auto [producer, consumer] =
      async::Queue<std::size_t>::make(ex, std::numeric_limits<std::size_t>::max());
  std::thread(terminal_writer_thread, fd, output->shared_,
              async::ThreadSender<std::size_t>(ex, std::move(producer)))
      .detach();
  asio::co_spawn(ex, count_written(output, std::move(consumer)), asio::detached);
  return output;
}

async::Awaitable<void> TerminalOutput::count_written(std::shared_ptr<TerminalOutput> self,
                                                     async::Queue<std::size_t>::Consumer written) {
  while (auto n = co_await written.receive()) {
    self->pending_ -= std::min(*n, self->pending_);
    self->written_ += *n;
    self->changed_.notify();
  }
}

async::Awaitable<void> TerminalOutput::write(std::string bytes) {
  if (bytes.empty()) co_return;
  while (!stopped_ && pending_ >= limit_) co_await changed_.wait();
  if (stopped_) co_return;
  pending_ += bytes.size();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->chunks.push_back(std::move(bytes));
  }
  shared_->ready.notify_one();
}

async::Awaitable<bool> TerminalOutput::drain(std::chrono::steady_clock::duration stall) {
  using namespace asio::experimental::awaitable_operators;
  // Output queued from now on is not waited for: a peer that goes on printing would otherwise
  // hold the end of the session for as long as the terminal keeps up.
  const std::size_t goal = written_ + pending_;
  while (!stopped_ && written_ < goal) {
    const std::size_t before = written_;
    asio::steady_timer timer(ex_, stall);
    while (!stopped_ && written_ < goal && written_ == before) {
      auto which = co_await (changed_.wait() || timer.async_wait(async::use_tuple));
      if (which.index() == 1) co_return false;
    }
  }
  // What the last writes left in the terminal's own buffer: a terminal that reads, however
  // slowly, soon makes room. Looked at now and then, since the descriptor is not ours to
  // make non-blocking for an asynchronous wait.
  constexpr auto kLook = std::chrono::milliseconds(10);
  for (std::chrono::steady_clock::duration waited{}; !stopped_ && !has_room(); waited += kLook) {
    if (waited >= stall) co_return false;
    asio::steady_timer timer(ex_, kLook);
    co_await timer.async_wait(async::use_tuple);
  }
  co_return !stopped_;
}

bool TerminalOutput::has_room() const {
  pollfd fd{fd_, POLLOUT, 0};
  auto ready = support::poll_fds(&fd, 1, 0);
  return !ready || *ready != 0;
}

bool TerminalOutput::stop() {
  if (!stopped_) {
    stopped_ = true;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopped = true;
      shared_->chunks.clear();
    }
    shared_->ready.notify_one();
    changed_.notify();
  }
  return pending_ > 0;
}

}  // namespace qm::cli
