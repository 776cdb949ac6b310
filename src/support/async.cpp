#include "support/async.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>

#include "support/interrupt.hpp"

namespace qm::support::async {

Notifier::Notifier(const Executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

Awaitable<void> Notifier::wait() {
  // notify() cancels the wait; the timer itself never expires.
  co_await timer_.async_wait(use_tuple);
}

namespace {

// The links of an io_context to other threads, shut when it is destroyed. A service is shut
// down before those made earlier, so the queues' timers still stand when the links let go.
class CrossThreadLinks : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CrossThreadLinks(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<detail::CrossThreadLink> link) {
    std::lock_guard lock(mutex_);
    std::erase_if(links_, [](const auto& l) { return l.expired(); });
    links_.push_back(std::move(link));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<detail::CrossThreadLink>> links;
    {
      std::lock_guard lock(mutex_);
      links.swap(links_);
    }
    for (const auto& weak : links) {
      if (auto link = weak.lock()) link->shut();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::CrossThreadLink>> links_;
};

asio::execution_context::id CrossThreadLinks::id;

}  // namespace

void detail::shut_with_context(const Executor& ex, std::weak_ptr<CrossThreadLink> link) {
  auto& context = asio::query(ex, asio::execution::context);
  asio::use_service<CrossThreadLinks>(context).add(std::move(link));
}

std::expected<void, std::string> run_main(std::function<Awaitable<void>(Executor)> main) {
  std::optional<std::string> failure;
  bool done = false;
  {
    // Destroyed at the end of this block, with every task still pending, while what those
    // tasks may point to still lives.
    asio::io_context io(1);
    asio::co_spawn(io, main(io.get_executor()), [&](std::exception_ptr error) {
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
      io.stop();
    });
    io.run();
  }
  if (!done) failure = "the asynchronous main did not finish";
  if (failure) return std::unexpected(*failure);
  return {};
}

namespace {

// Once the ending is settled, the ending signals stay caught until the process exits. Asio gives
// a signal its default action as the last registration of it goes: one in a set that is never
// destroyed, taken while the listener's own still stands, keeps that from happening, and leaves
// the signal to asio's handler, whose deliveries nobody waits for.
void keep_caught(int signal_number) {
  static std::mutex mutex;
  static auto* const context = new asio::io_context(1);
  static auto* const kept = new asio::signal_set(*context);
  std::lock_guard lock(mutex);
  boost::system::error_code ec;
  kept->add(signal_number, ec);
}

}  // namespace

std::expected<std::unique_ptr<SignalListener>, std::error_code> SignalListener::create(
    const Executor& ex, int signal_number) {
  std::unique_ptr<SignalListener> listener(new SignalListener(ex));
  // Ignored at start (nohup): it stays ignored, and the listener never hears it.
  if (support::signal_ignored_at_start(signal_number)) return listener;
  boost::system::error_code ec;
  listener->set_.add(signal_number, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  listener->signal_number_ = signal_number;
  return listener;
}

SignalListener::~SignalListener() {
  if (signal_number_ != 0 && ending_settled() &&
      std::ranges::find(kInterruptSignals, signal_number_) != std::end(kInterruptSignals))
    keep_caught(signal_number_);
  boost::system::error_code ec;
  set_.clear(ec);
  // The last listener of a signal gives it the default action, where SIGQUIT had the entry's
  // stand-in for it.
  reinstall_quit_stand_in();
}

Awaitable<bool> SignalListener::next() {
  auto [ec, signo] = co_await set_.async_wait(use_tuple);
  // A command that listens for an ending signal stops on it, with the status that signal gives
  // it: from now on no wait for standard error may hold up that end (a tunnel's Ctrl-C on a
  // terminal nobody reads), and further ending signals go unheard.
  if (!ec && std::ranges::find(kInterruptSignals, signo) != std::end(kInterruptSignals))
    settle_ending();
  co_return !ec;
}

void run_parallel(std::size_t n, unsigned threads,
                  const std::function<void(std::size_t item, unsigned thread)>& work) {
  std::atomic<std::size_t> next{0};
  auto loop = [&](unsigned thread) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i, thread);
  };
  std::vector<std::jthread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(loop, t);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones running (this one at least) do all the work.
  }
  loop(0);
}

}  // namespace qm::support::async
