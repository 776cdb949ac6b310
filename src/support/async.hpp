#pragma once

// The small asynchronous runtime of commands that need concurrency (tunnels, terminal
// sessions): one io_context run on the calling thread, tasks that can be awaited and
// cancelled, queues with producer handles, and Unix signal listeners. Everything here is
// used from that one thread; only `ThreadSender` may be used from another.
//
// Beside it, for work spread over plain threads (hashing, reading files): `run_parallel` and
// `FirstFailure`.

// GCC 12 takes Asio's coroutine-frame allocator and deallocator for a mismatched pair once
// they are inlined (a false positive); the warning would otherwise hit every coroutine.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace qm::support::async {

namespace asio = boost::asio;
template <typename T>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Wakes every coroutine waiting on it. Waiters re-check their condition in a loop, so a
// wake-up carries no state and none is lost on the single thread.
class Notifier {
 public:
  explicit Notifier(const Executor& ex);
  void notify() { timer_.cancel(); }
  // Returns at the next notify, or when the waiting task is cancelled.
  Awaitable<void> wait();

 private:
  asio::steady_timer timer_;
};

// Runs `main` on a fresh io_context on this thread until it has finished, then stops every
// task still running and frees the io_context. A task that escapes with an exception comes
// back as its text.
[[nodiscard]] std::expected<void, std::string> run_main(
    std::function<Awaitable<void>(Executor)> main);

// How a spawned task ended.
enum class TaskEnd { Running, Finished, Cancelled, Crashed };

// A task spawned on the io_context; its handle can be awaited, polled and cancelled.
template <typename T>
class Task : public std::enable_shared_from_this<Task<T>> {
 public:
  static std::shared_ptr<Task> spawn(const Executor& ex, Awaitable<T> body) {
    auto task = std::shared_ptr<Task>(new Task(ex));
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(
                       task->signal_.slot(), [task](std::exception_ptr error, T value) {
                         if (error) {
                           task->end_ =
                               task->cancel_requested_ ? TaskEnd::Cancelled : TaskEnd::Crashed;
                           task->failure_ = describe(error, task->cancel_requested_);
                         } else {
                           task->end_ = TaskEnd::Finished;
                           task->result_.emplace(std::move(value));
                         }
                         task->done_.notify();
                         for (auto& w : task->watchers_)
                           if (auto n = w.lock()) n->notify();
                       }));
    return task;
  }

  // Asks the task to stop at its current or next wait.
  void cancel() {
    if (end_ != TaskEnd::Running) return;
    cancel_requested_ = true;
    signal_.emit(asio::cancellation_type::terminal);
  }
  bool running() const { return end_ == TaskEnd::Running; }
  TaskEnd end() const { return end_; }
  // The value of a task that finished.
  std::optional<T>& result() { return result_; }
  // What ended a task that did not finish: "task was cancelled" or "task panicked: ...".
  const std::string& failure() const { return failure_; }
  // Gets notified when the task ends.
  void watch(const std::shared_ptr<Notifier>& notifier) { watchers_.push_back(notifier); }

  Awaitable<void> join() {
    while (running()) co_await done_.wait();
  }
  // Waits at most `limit`; true when the task has ended.
  Awaitable<bool> join_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (!running()) co_return true;
    asio::steady_timer timer(ex_, limit);
    while (running()) {
      auto which = co_await (done_.wait() || timer.async_wait(use_tuple));
      if (which.index() == 1) break;
    }
    co_return !running();
  }

 private:
  explicit Task(const Executor& ex) : ex_(ex), done_(ex) {}
  static std::string describe(const std::exception_ptr& error, bool cancelled) {
    if (cancelled) return "task was cancelled";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::string("task panicked: ") + e.what();
    } catch (...) {
      return "task panicked";
    }
  }

  Executor ex_;
  asio::cancellation_signal signal_;
  Notifier done_;
  TaskEnd end_ = TaskEnd::Running;
  bool cancel_requested_ = false;
  std::optional<T> result_;
  std::string failure_;
  std::vector<std::weak_ptr<Notifier>> watchers_;
};

template <typename T>
std::shared_ptr<Task<T>> spawn(const Executor& ex, Awaitable<T> body) {
  return Task<T>::spawn(ex, std::move(body));
}

// A first-in first-out queue with one consumer and counted producer handles. It is closed
// for the consumer once every producer handle is gone and it is empty, and closed for
// producers once the consumer is gone. `capacity` bounds it: sending into a full queue
// waits for room.
template <typename T>
class Queue {
  struct State {
    explicit State(const Executor& ex, std::size_t cap) : capacity(cap), changed(ex) {}
    std::deque<T> items;
    std::size_t capacity;
    std::size_t producers = 0;
    std::atomic<bool> consumer_gone = false;
    Notifier changed;
  };

 public:
  class Producer {
   public:
    Producer() = default;
    explicit Producer(std::shared_ptr<State> s) : state_(std::move(s)) {
      if (state_) ++state_->producers;
    }
    Producer(const Producer& o) : Producer(o.state_) {}
    Producer(Producer&& o) noexcept : state_(std::move(o.state_)) {}
    Producer& operator=(Producer o) {
      release();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Producer() { release(); }

    // Queues `item`, waiting while the queue is full; false when the consumer is gone.
    Awaitable<bool> send(T item) {
      if (!state_) co_return false;
      auto state = state_;
      while (!state->consumer_gone && state->items.size() >= state->capacity)
        co_await state->changed.wait();
      if (state->consumer_gone) co_return false;
      state->items.push_back(std::move(item));
      state->changed.notify();
      co_return true;
    }
    // Queues without waiting (for unbounded queues); false when the consumer is gone.
    bool push(T item) {
      if (!state_ || state_->consumer_gone) return false;
      state_->items.push_back(std::move(item));
      state_->changed.notify();
      return true;
    }
    bool closed() const { return !state_ || state_->consumer_gone; }
    void release() {
      if (!state_) return;
      if (--state_->producers == 0) state_->changed.notify();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Consumer {
   public:
    explicit Consumer(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Consumer(Consumer&&) noexcept = default;
    Consumer(const Consumer&) = delete;
    ~Consumer() { close(); }

    // The next item; nothing once the queue is closed and empty.
    Awaitable<std::optional<T>> receive() {
      auto state = state_;
      while (state->items.empty() && state->producers > 0) co_await state->changed.wait();
      if (state->items.empty()) co_return std::nullopt;
      T item = std::move(state->items.front());
      state->items.pop_front();
      state->changed.notify();
      co_return item;
    }
    void close() {
      if (!state_ || state_->consumer_gone) return;
      state_->consumer_gone = true;
      state_->items.clear();
      state_->changed.notify();
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Producer, Consumer> make(const Executor& ex, std::size_t capacity) {
    auto state = std::make_shared<State>(ex, capacity);
    return {Producer(state), Consumer(state)};
  }
};

namespace detail {
// What another thread shares with an io_context. `shut` runs on the io_context's thread when
// the io_context is destroyed, while its services still stand.
class CrossThreadLink {
 public:
  virtual ~CrossThreadLink() = default;
  virtual void shut() = 0;
};
// Shuts `link` when the io_context behind `ex` is destroyed.
void shut_with_context(const Executor& ex, std::weak_ptr<CrossThreadLink> link);
}  // namespace detail

// Sends into an unbounded queue from another thread: each item is posted to the queue's
// io_context. `send` is false once the consumer or the io_context is gone, and the thread
// may stop. The producer handle is only ever touched on the io_context's thread, so a thread
// that outlives the io_context (a blocked standard-input reader) touches nothing freed.
template <typename T>
class ThreadSender {
 public:
  ThreadSender(const Executor& ex, typename Queue<T>::Producer producer)
      : link_(std::make_shared<Link>(ex, std::move(producer))) {
    detail::shut_with_context(ex, link_);
  }
  bool send(T item) {
    std::lock_guard lock(link_->mutex);
    if (!link_->producer || link_->producer->closed()) return false;
    asio::post(link_->ex, [link = link_, item = std::move(item)]() mutable {
      std::lock_guard lock(link->mutex);
      if (link->producer) link->producer->push(std::move(item));
    });
    return true;
  }
  // Drops the thread's producer handle (on the io_context thread).
  void finish() {
    std::lock_guard lock(link_->mutex);
    if (link_->producer) asio::post(link_->ex, [link = link_] { link->shut(); });
  }

 private:
  struct Link : detail::CrossThreadLink {
    Link(const Executor& e, typename Queue<T>::Producer p) : ex(e), producer(std::move(p)) {}
    void shut() override {
      std::lock_guard lock(mutex);
      producer.reset();
    }
    std::mutex mutex;
    Executor ex;
    std::optional<typename Queue<T>::Producer> producer;
  };
  std::shared_ptr<Link> link_;
};

// Deliveries of one Unix signal. Several deliveries between two waits may merge into one.
// A signal that was ignored when the program started is left ignored: its listener is made
// but never hears anything.
class SignalListener {
 public:
  // Fails only when the signal cannot be handled at all.
  [[nodiscard]] static std::expected<std::unique_ptr<SignalListener>, std::error_code> create(
      const Executor& ex, int signal_number);
  ~SignalListener();
  // True for a delivery; false when listening failed or was cancelled.
  Awaitable<bool> next();

  // `op`'s result, or `next`'s when that comes first. A delivery that completes in the same
  // pass as `op` wins, and `op`'s result is dropped instead.
  template <typename T>
  Awaitable<std::variant<T, bool>> next_or(Awaitable<T> op);

 private:
  explicit SignalListener(const Executor& ex) : set_(ex) {}
  asio::signal_set set_;
  int signal_number_ = 0;  // 0 while it listens for nothing
};

template <typename T>
Awaitable<std::variant<T, bool>> SignalListener::next_or(Awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  // `||` gives the first result and drops the other once both are in: a delivery already
  // taken from the set would be lost, so it is noted here as it comes.
  bool delivered = false;
  auto listen = [](SignalListener& self, bool& heard) -> Awaitable<bool> {
    heard = co_await self.next();
    co_return heard;
  };
  auto first = co_await (std::move(op) || listen(*this, delivered));
  if (delivered || first.index() == 1)
    co_return std::variant<T, bool>(std::in_place_index<1>, delivered);
  co_return std::variant<T, bool>(std::in_place_index<0>, std::move(std::get<0>(first)));
}

// Runs `work(item, thread)` once for each item below `n` on `threads` threads, this one among
// them; items are handed out in order, so the earliest ones are done first.
void run_parallel(std::size_t n, unsigned threads,
                  const std::function<void(std::size_t item, unsigned thread)>& work);

// The failure of the earliest item that failed, as a run in order would have met it. Items
// are ordered by their key: a place in a list, or any totally ordered position.
template <typename Error, std::totally_ordered Key = std::size_t>
class FirstFailure {
 public:
  void set(const Key& item, Error error) {
    std::lock_guard lock(mutex_);
    if (error_ && !(item < item_)) return;
    item_ = item;
    error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }
  // Items after a failed one need no work.
  bool moot(const Key& item) const {
    if (!failed_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    return error_ && item_ < item;
  }
  // The failure, if any; the next run starts with none.
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    failed_.store(false, std::memory_order_relaxed);
    return std::exchange(error_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  Key item_{};
  std::optional<Error> error_;
  // Read without the lock, so that a run without failures never takes it to ask.
  std::atomic<bool> failed_{false};
};

}  // namespace qm::support::async
