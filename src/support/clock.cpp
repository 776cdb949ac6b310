/*
 * Gives the clocks their sleeps and holds the process's one clock in a function-local slot, filled
 * either by an installer or, on first use, with real time.
 */
#include "support/clock.hpp"

#include <thread>

namespace qm::support {

void SystemClock::sleep_for(duration d) {
  if (d > duration::zero()) std::this_thread::sleep_for(d);
}

void InstantSleepClock::sleep_for(duration d) {
  if (d > duration::zero()) offset_.fetch_add(d.count());
}

Clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(duration d) {
  std::lock_guard lock(mutex_);
  // Zero and negative sleeps are recorded too, though they leave the time unchanged.
  sleeps_.push_back(d);
  if (d > duration::zero()) now_ += d;
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

std::vector<Clock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

namespace {

std::unique_ptr<Clock>& installed_clock() {
  static std::unique_ptr<Clock> clock;
  return clock;
}

}  // namespace

void install_default_clock(std::unique_ptr<Clock> clock) {
  installed_clock() = std::move(clock);
}

Clock& default_clock() {
  // The reference binds on the first call; installing another clock after that would destroy the
  // object it refers to.
  static Clock& clock = installed_clock() ? *installed_clock()
                                          : *(installed_clock() = std::make_unique<SystemClock>());
  return clock;
}

}  // namespace qm::support
