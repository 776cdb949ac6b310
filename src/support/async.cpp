#include "support/async.hpp"

namespace qm::support::async {

Notifier::Notifier(const Executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

Awaitable<void> Notifier::wait() {
  // notify() cancels the wait; the timer itself never expires.
  co_await timer_.async_wait(use_tuple);
}

std::expected<void, std::string> run_main(std::function<Awaitable<void>(Executor)> main) {
  auto* io = new asio::io_context(1);
  std::optional<std::string> failure;
  bool done = false;
  asio::co_spawn(*io, main(io->get_executor()), [&](std::exception_ptr error) {
    done = true;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
    }
    io->stop();
  });
  io->run();
  if (!done) failure = "the asynchronous main did not finish";
  if (failure) return std::unexpected(*failure);
  return {};
}

std::expected<std::unique_ptr<SignalListener>, std::error_code> SignalListener::create(
    const Executor& ex, int signal_number) {
  std::unique_ptr<SignalListener> listener(new SignalListener(ex));
  boost::system::error_code ec;
  listener->set_.add(signal_number, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  return listener;
}

Awaitable<bool> SignalListener::next() {
  auto [ec, signo] = co_await set_.async_wait(use_tuple);
  (void)signo;
  co_return !ec;
}

}  // namespace qm::support::async
