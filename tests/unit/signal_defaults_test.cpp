// The unit tests start as the end-to-end tests start qm: every signal at its default action
// and none blocked, whatever the run was started under (nohup, a background job of a script, a
// parent that blocks signals). Ignored signals and the mask pass on to every child a test
// starts, and the code under test reads the dispositions at its start
// (signal_ignored_at_start) as the program's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/core_test_support.hpp"

extern char** environ;

namespace {

class SignalDefaults : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs the binary again: it keeps what its test set up on purpose
    // (a SIGHUP ignored, say).
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    // Only an ignored signal can come through a program's start; a handler installed since
    // (a sanitizer's) is left alone.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
          now.sa_handler != SIG_IGN)
        continue;
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      ::sigaction(sig, &fallback, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  }
};

[[maybe_unused]] ::testing::Environment* const kSignalDefaults =
    ::testing::AddGlobalTestEnvironment(new SignalDefaults);

// Where a run of this binary started by the test below writes what its test saw.
constexpr const char* kReportVariable = "QM_TEST_SIGNAL_DEFAULTS_REPORT";

// The signals that are ignored, and those blocked on this thread, as "ignored: 1 2; blocked: 15".
std::string signal_state() {
  std::string ignored, blocked;
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == SIG_IGN)
      ignored += " " + std::to_string(sig);
    if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
  }
  return "ignored:" + ignored + "; blocked:" + blocked;
}

// Run under ignored and blocked signals, this binary's tests start with none of either. The
// test runs the binary again, on itself alone, and that run reports what it saw.
TEST(UnitTestStart, SignalsAreAtTheirDefaultsWhateverTheRunStartedWith) {
  if (const char* report = std::getenv(kReportVariable)) {
    std::ofstream(report) << signal_state();
    return;
  }
  qm::testing::TempDir dir;
  const std::string report = (dir / "report").string();
  std::vector<std::string> args = {
      "/proc/self/exe",
      "--gtest_filter=UnitTestStart.SignalsAreAtTheirDefaultsWhateverTheRunStartedWith"};
  // The run is not one shard of many, which might hold no test.
  std::vector<std::string> env = {std::string(kReportVariable) + "=" + report};
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GTEST_") && !entry.starts_with(kReportVariable)) env.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1};
  const int blocked[] = {SIGHUP, SIGTERM, SIGUSR2, SIGCHLD, SIGALRM};
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only calls safe after a fork of a process with threads, up to the exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : ignored) ::sigaction(sig, &ignore, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : blocked) sigaddset(&mask, sig);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::dup2(devnull, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(std::filesystem::exists(report)) << "the test did not run";
  EXPECT_EQ(qm::testing::read_text(report), "ignored:; blocked:");
}

}  // namespace
