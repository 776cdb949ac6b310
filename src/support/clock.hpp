#pragma once

// The one clock and sleeper behind every wait, poll and deadline, so that tests can
// replace time: unit tests hand a clock in; a test build installs one at start-up.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::support {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time.
  virtual time_point now() = 0;
  // Blocks the calling thread for `d` (or pretends to).
  virtual void sleep_for(duration d) = 0;
  // True when sleeps do not take real time; tickers and timers of other facilities
  // (for example an asynchronous runtime's timers) should then not wait either.
  virtual bool is_virtual() const = 0;

  time_point deadline_after(duration d) { return now() + d; }
  bool is_past(time_point deadline) { return now() > deadline; }
};

// The clock of the process: real time unless another was installed before its first use.
Clock& default_clock();

// Makes `clock` the process's clock. Only a test build's start-up calls it, before anything
// has used `default_clock()`.
void install_default_clock(std::unique_ptr<Clock> clock);

// Real time with real sleeps.
class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override;
  bool is_virtual() const override { return false; }
};

// Time that moves only by the sum of all sleeps, which return at once, so a run under test
// makes the same number of polls before a deadline however busy the machine is. Thread-safe.
class InstantSleepClock final : public Clock {
 public:
  time_point now() override { return start_ + offset(); }
  void sleep_for(duration d) override;
  bool is_virtual() const override { return true; }
  duration offset() const { return duration(offset_.load()); }

 private:
  const time_point start_ = std::chrono::steady_clock::now();
  std::atomic<duration::rep> offset_{0};
};

// A clock for tests: time moves only when someone sleeps or calls `advance`, and every
// sleep is recorded. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(time_point start) : now_(start) {}

  time_point now() override;
  void sleep_for(duration d) override;
  bool is_virtual() const override { return true; }

  void advance(duration d);
  std::vector<duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<duration> sleeps_;
};

}  // namespace qm::support
