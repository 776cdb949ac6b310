#include "cli/commands/sbx/session/terminal_output.hpp"

#include <boost/asio/detached.hpp>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace qm::cli {

namespace asio = boost::asio;
namespace async = support::async;

TerminalOutput::TerminalOutput(const async::Executor& ex, std::size_t limit)
    : ex_(ex), limit_(limit), changed_(ex) {}

std::shared_ptr<TerminalOutput> TerminalOutput::start(const async::Executor& ex, int fd,
                                                      std::size_t limit) {
  std::shared_ptr<TerminalOutput> output(new TerminalOutput(ex, limit));
  auto [producer, consumer] =
      async::Queue<std::size_t>::make(ex, std::numeric_limits<std::size_t>::max());
  // Each piece written is told to the loop, so that it can tell a slow terminal from one that
  // takes nothing.
  auto sender = std::make_shared<async::ThreadSender<std::size_t>>(ex, std::move(producer));
  output->writer_ = support::TerminalWriter::start(fd, [sender] { return sender->send(1); });
  if (!output->writer_) {
    sender->finish();
    throw std::system_error(EAGAIN, std::generic_category(), "no thread for the terminal writer");
  }
  output->written_ = std::move(sender);
  asio::co_spawn(ex, hear_progress(output, std::move(consumer)), asio::detached);
  return output;
}

async::Awaitable<void> TerminalOutput::hear_progress(std::shared_ptr<TerminalOutput> self,
                                                     async::Queue<std::size_t>::Consumer written) {
  // Bound to a name: g++ 12 miscompiles a bare co_await as the condition of a loop.
  while (auto piece = co_await written.receive()) self->changed_.notify();
}

async::Awaitable<void> TerminalOutput::write(std::string bytes) {
  if (bytes.empty()) co_return;
  while (!stopped_ && writer_->pending() >= limit_) co_await changed_.wait();
  if (stopped_) co_return;
  writer_->queue(std::move(bytes));
}

async::Awaitable<bool> TerminalOutput::drain(std::chrono::steady_clock::duration stall) {
  using namespace asio::experimental::awaitable_operators;
  // Output queued from now on is not waited for: a peer that goes on printing would otherwise
  // hold the end of the session for as long as the terminal keeps up.
  std::uint64_t goal = writer_->written() + writer_->pending();
  while (!stopped_ && writer_->written() < goal) {
    const std::uint64_t before = writer_->written();
    asio::steady_timer timer(ex_, stall);
    while (!stopped_ && writer_->written() < goal && writer_->written() == before) {
      auto which = co_await (changed_.wait() || timer.async_wait(async::use_tuple));
      if (which.index() == 1 && writer_->written() == before) co_return false;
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

bool TerminalOutput::stop() {
  const bool dropped = writer_->stop();
  if (!stopped_) {
    stopped_ = true;
    written_->finish();
    changed_.notify();
  }
  return dropped;
}

}  // namespace qm::cli
