#include "support/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using qm::support::Clock;
using qm::support::default_clock;
using qm::support::InstantSleepClock;
using qm::support::ManualClock;

// The shape every polling loop takes: a deadline fixed at the start, tested before each try.
int polls_until_deadline(Clock& clock, Clock::duration limit) {
  const auto deadline = clock.deadline_after(limit);
  int polls = 0;
  while (!clock.is_past(deadline)) {
    ++polls;
    clock.sleep_for(1s);
  }
  return polls;
}

TEST(ManualClock, MovesOnlyWhenSleepingOrAdvancedAndRecordsSleeps) {
  ManualClock clock;
  const auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.sleep_for(1500ms);
  clock.advance(2s);
  clock.sleep_for(0s);
  EXPECT_EQ(clock.now() - t0, 3500ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{1500ms, 0s}));
  EXPECT_TRUE(clock.is_virtual());
}

TEST(ManualClock, DeadlineIsTestedBeforeEachPoll) {
  ManualClock clock;
  // A 120 s limit with one-second sleeps allows polls at 0..120 s: the last may start
  // exactly at the limit.
  EXPECT_EQ(polls_until_deadline(clock, 120s), 121);
}

TEST(InstantSleepClock, SleepsAdvanceVirtualTimeWithoutWaiting) {
  InstantSleepClock clock;
  const auto real_start = std::chrono::steady_clock::now();
  const auto t0 = clock.now();
  // Real time passes too, so the poll exactly at the limit may already be too late.
  const int polls = polls_until_deadline(clock, 2h);
  EXPECT_GE(polls, 7200);
  EXPECT_LE(polls, 7201);
  EXPECT_GE(clock.now() - t0, 2h);
  EXPECT_EQ(clock.offset(), std::chrono::seconds(polls));
  // Two hours of sleeping took far less than one real minute.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 60s);
  EXPECT_TRUE(clock.is_virtual());
}

TEST(DefaultClock, IsRealWhateverTheEnvironmentSays) {
  // The switch that test builds read must do nothing in the product.
  ::setenv("QM_FAKE_SLEEP", "1", 1);
  EXPECT_FALSE(default_clock().is_virtual());
  ::unsetenv("QM_FAKE_SLEEP");
}

}  // namespace
