// The interrupt path in a child process each time, since it ends the process: the exit status,
// how often a clean-up runs and what reaches standard error.

#include "support/interrupt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace qm::support {
namespace {

// Each run of a clean-up leaves one line on standard error, so the expected text counts them.
void note_run() {
  constexpr std::string_view kRan = "ran\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kRan.data(), kRan.size());
}

// Sends `sig` to this process and waits for the watcher to end it.
[[noreturn]] void interrupt_and_wait(int sig) {
  ::kill(::getpid(), sig);
  for (;;) ::pause();
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptTest, CleanUpRunsOnceThenTheProcessEndsWith128PlusTheSignal) {
  struct Case {
    int sig;
    bool succeeds;
    const char* stderr_text;
  };
  const Case cases[] = {
      {SIGINT, true, "ran\n"},
      {SIGTERM, false, "ran\nsandbox left running\n"},
      {SIGHUP, true, "ran\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InterruptCleanup cleanup(
              [&] {
                note_run();
                return c.succeeds;
              },
              "sandbox left running");
          interrupt_and_wait(c.sig);
        },
        ::testing::ExitedWithCode(128 + c.sig), ::testing::StrEq(c.stderr_text))
        << c.sig;
  }
}

// A clean-up the command ran itself is not run again by an interrupt, nor reported.
TEST_F(InterruptTest, CleanUpAlreadyRunIsNotRepeated) {
  EXPECT_EXIT(
      {
        InterruptCleanup cleanup(
            [] {
              note_run();
              return true;
            },
            "left behind");
        if (!cleanup.run_now() || !cleanup.run_now()) ::_exit(1);
        interrupt_and_wait(SIGINT);
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::StrEq("ran\n"));
}

// A second signal while the clean-up hangs ends the process at once, with the first signal's
// status and the clean-up's line, well before the time limit would.
TEST_F(InterruptTest, SecondSignalEndsTheCleanUpAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        InterruptCleanup cleanup(
            [] {
              note_run();
              ::kill(::getpid(), SIGINT);
              ::sleep(60);
              return true;
            },
            "sandbox left running");
        interrupt_and_wait(SIGTERM);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), ::testing::StrEq("ran\nsandbox left running\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kInterruptCleanupLimit);
}

// Once the last clean-up is gone, the signals have their former dispositions again.
TEST_F(InterruptTest, DispositionsComeBackWhenNoCleanUpIsLeft) {
  EXPECT_EXIT(
      {
        {
          InterruptCleanup cleanup([] { return true; }, "unused");
        }
        interrupt_and_wait(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qm::support
