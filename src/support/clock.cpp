#include "support/clock.hpp"

#include <cstdlib>
#include <string_view>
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

std::unique_ptr<Clock> clock_from_environment() {
  const char* fake = std::getenv("QM_FAKE_SLEEP");
  if (fake != nullptr && std::string_view(fake) == "1")
    return std::make_unique<InstantSleepClock>();
  return std::make_unique<SystemClock>();
}

Clock& default_clock() {
  static const std::unique_ptr<Clock> clock = clock_from_environment();
  return *clock;
}

}  // namespace qm::support
