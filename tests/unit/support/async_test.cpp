#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace async = qm::support::async;
namespace asio = boost::asio;
using asio::ip::tcp;
using async::Awaitable;
using async::Executor;

// A full queue holds producers back; the consumer sees items in order and the end once
// every producer handle is gone.
TEST(Queue, BoundedWithProducerHandles) {
  std::vector<int> got;
  std::vector<int> tried, sent;
  auto r = async::run_main([&](Executor ex) -> Awaitable<void> {
    auto [producer, consumer] = async::Queue<int>::make(ex, 2);
    auto second = producer;  // two handles
    auto task = async::spawn(ex,
                             [](async::Queue<int>::Producer p, std::vector<int>& tried,
                                std::vector<int>& sent) -> Awaitable<bool> {
                               for (int i = 0; i < 5; ++i) {
                                 tried.push_back(i);
                                 if (!co_await p.send(i)) co_return false;
                                 sent.push_back(i);
                               }
                               co_return true;
                             }(std::move(producer), tried, sent));
    // The producer runs on this thread whenever this coroutine lets the others run: until it
    // has tried its third item, then as many times again, in which that send stays waiting.
    int turns = 0;
    for (; tried.size() < 3 && turns < 1000; ++turns) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(tried.size(), 3u) << "two sent, and the third waiting for room";
    for (int i = 0; i <= turns; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(sent, (std::vector<int>{0, 1}));
    second.release();
    while (auto item = co_await consumer.receive()) got.push_back(*item);
    co_await task->join();
    EXPECT_EQ(task->end(), async::TaskEnd::Finished);
    EXPECT_TRUE(*task->result());
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Producers learn that the consumer is gone instead of waiting for ever.
TEST(Queue, ClosedForProducersWhenConsumerGoes) {
  auto r = async::run_main([&](Executor ex) -> Awaitable<void> {
    auto [producer, consumer] = async::Queue<int>::make(ex, 1);
    EXPECT_TRUE(co_await producer.send(1));
    auto task = async::spawn(ex, [](async::Queue<int>::Producer p) -> Awaitable<bool> {
      co_return co_await p.send(2);
    }(producer));
    consumer.close();
    co_await task->join();
    EXPECT_FALSE(*task->result());
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

// A cancelled task stops at its wait and says so; a task that throws is "panicked".
TEST(Task, CancelAndCrash) {
  auto r = async::run_main([&](Executor ex) -> Awaitable<void> {
    auto sleeper = async::spawn(ex, [](Executor ex) -> Awaitable<int> {
      boost::asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return 1;
    }(ex));
    auto crasher = async::spawn(ex, []() -> Awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    EXPECT_FALSE(co_await sleeper->join_for(std::chrono::milliseconds(20)));
    sleeper->cancel();
    co_await sleeper->join();
    co_await crasher->join();
    EXPECT_EQ(sleeper->end(), async::TaskEnd::Cancelled);
    EXPECT_EQ(sleeper->failure(), "task was cancelled");
    EXPECT_EQ(crasher->end(), async::TaskEnd::Crashed);
    EXPECT_EQ(crasher->failure(), "task panicked: boom");
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

// A thread that outlives the runtime (a blocked standard-input reader) may still send: it is
// told to stop, and nothing of the freed io_context is touched.
TEST(ThreadSender, OutlivesTheRuntime) {
  std::optional<async::ThreadSender<int>> sender;
  auto r = async::run_main([&](Executor ex) -> Awaitable<void> {
    auto [producer, consumer] = async::Queue<int>::make(ex, 4);
    sender.emplace(ex, producer);
    EXPECT_TRUE(sender->send(1));
    EXPECT_EQ(co_await consumer.receive(), 1);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  std::thread late([&] {
    EXPECT_FALSE(sender->send(2));
    sender->finish();
    sender.reset();
  });
  late.join();
}

TEST(Signals, DeliveredToTheListener) {
  auto r = async::run_main([&](Executor ex) -> Awaitable<void> {
    auto listener = async::SignalListener::create(ex, SIGWINCH);
    EXPECT_TRUE(listener.has_value());
    ::raise(SIGWINCH);
    EXPECT_TRUE(co_await (*listener)->next());
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

// A delivery and the other operation both done before either result is looked at (a
// connection and Ctrl-C that came together): the delivery wins rather than being dropped.
TEST(Signals, DeliveryDoneWithTheOtherOperationIsNotDropped) {
  asio::io_context io(1);
  auto listener = async::SignalListener::create(io.get_executor(), SIGUSR2);
  ASSERT_TRUE(listener.has_value());
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());  // done once queued for accepting
  ::raise(SIGUSR2);                           // the handler has run when this returns
  // The set takes the delivery in, with no wait pending: the next wait and the accept below
  // then both complete at once.
  asio::post(io, [] {});
  io.poll();
  io.restart();
  std::optional<std::size_t> won;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        auto event = co_await (*listener)->next_or(acceptor.async_accept(async::use_tuple));
        won = event.index();
        if (event.index() == 1) {
          EXPECT_TRUE(std::get<1>(event));
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(won, std::optional<std::size_t>(1));
}

// A signal ignored at start (nohup) stays ignored: the listener is made but takes nothing.
TEST(Signals, IgnoredAtStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The death test's child starts afresh: this is its start as far as dispositions go.
        std::signal(SIGHUP, SIG_IGN);
        auto r = async::run_main([&](Executor ex) -> Awaitable<void> {
          auto listener = async::SignalListener::create(ex, SIGHUP);
          if (!listener) ::_exit(2);
          ::raise(SIGHUP);
          struct sigaction now {};
          ::sigaction(SIGHUP, nullptr, &now);
          ::_exit(now.sa_handler == SIG_IGN ? 0 : 3);
          co_return;
        });
        ::_exit(r ? 4 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every item is worked once, on however many threads; the earliest failure is the one kept,
// whatever order the threads meet them in, and later items are moot once it is known.
TEST(RunParallel, EachItemOnceAndTheEarliestFailure) {
  for (unsigned threads : {1U, 4U}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> done(1000);
    async::FirstFailure<std::string> failure;
    async::run_parallel(done.size(), threads, [&](std::size_t i, unsigned thread) {
      EXPECT_LT(thread, threads);
      done[i] += 1;
      if (i % 100 == 7) failure.set(i, "item " + std::to_string(i));
    });
    for (const auto& d : done) EXPECT_EQ(d.load(), 1);
    EXPECT_TRUE(failure.moot(8));
    EXPECT_FALSE(failure.moot(7));
    EXPECT_EQ(failure.take(), "item 7");
    // Taking starts over.
    EXPECT_FALSE(failure.moot(8));
    EXPECT_EQ(failure.take(), std::nullopt);
    failure.set(500, "late");
    failure.set(600, "later");
    EXPECT_EQ(failure.take(), "late");
  }
  // A key of two fields orders as its first, then its second.
  async::FirstFailure<std::string, std::pair<int, int>> failure;
  failure.set({3, 1}, "3.1");
  failure.set({3, 0}, "3.0");
  failure.set({4, 0}, "4.0");
  EXPECT_TRUE(failure.moot({3, 1}));
  EXPECT_FALSE(failure.moot({2, 9}));
  EXPECT_EQ(failure.take(), "3.0");
}

}  // namespace
