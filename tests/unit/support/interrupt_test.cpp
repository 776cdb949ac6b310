// The interrupt path in a child process each time, since it ends the process: the exit status,
// how often a clean-up runs and what reaches standard error.

#include "support/interrupt.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/async.hpp"
#include "support/fs/temp_file.hpp"
#include "support/term/raw_terminal.hpp"
#include "support/term/spinner.hpp"
#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

// Each run of a clean-up leaves one line on standard error, so the expected text counts them.
void note_run() {
  constexpr std::string_view kRan = "ran\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kRan.data(), kRan.size());
}

// Whether thread `tid` of this process sleeps in a futex wait with a time limit: a condition
// variable's wait_until or wait_for. A lock, or a wait without a limit, passes the call no
// time-out. The kernel shows the call's arguments only while the thread sleeps in it.
bool in_timed_wait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string address, operation, value, timeout;
  if (!(in >> call >> address >> operation >> value >> timeout) || call != SYS_futex) return false;
  return std::stoull(timeout, nullptr, 16) != 0;
}

// Sends `sig` to this process and waits for the watcher to end it.
[[noreturn]] void interrupt_and_wait(int sig) {
  ::kill(::getpid(), sig);
  for (;;) ::pause();
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test's own start: a run from a shell's background job (SIGINT ignored) must not
    // make the signals below ignored ones.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
  }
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

// The line comes from when the interrupt ends the process: one set after registering (a
// sandbox's ID learnt from the reply of a request sent after registering) replaces the first.
TEST_F(InterruptTest, FailureLineSetLaterIsTheOneWritten) {
  EXPECT_EXIT(
      {
        InterruptCleanup cleanup([] { return false; }, "a sandbox may be left");
        cleanup.set_failure_line("sandbox sbx9 left");
        interrupt_and_wait(SIGINT);
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::StrEq("sandbox sbx9 left\n"));
}

// A failure line that its owner says itself is said once: an interrupt that comes after it, or
// while it is being said, adds nothing, and the end waits for the owner's saying.
TEST_F(InterruptTest, FailureLineSaidByItsOwnerIsNotSaidAgain) {
  for (const bool signal_while_saying : {false, true}) {
    SCOPED_TRACE(signal_while_saying ? "signal while saying" : "signal after saying");
    EXPECT_EXIT(
        {
          InterruptCleanup cleanup(
              [] {
                note_run();
                return false;
              },
              "sandbox sbx9 left");
          if (cleanup.run_now()) ::_exit(1);
          const pid_t owner = testing::thread_id();
          const bool said = cleanup.say_failure_line([&](const std::string& line) {
            if (signal_while_saying) {
              ::kill(::getpid(), SIGINT);
              // The ending has come to the line and waits for its owner: another thread of
              // the process sleeps in a wait with a time limit, which of the ending's waits
              // only that one is. An ending that did not wait would have said the line itself
              // by then, or ended the process.
              (void)testing::eventually([owner] {
                const auto ids = testing::thread_ids();
                return std::ranges::any_of(
                    ids, [owner](pid_t tid) { return tid != owner && in_timed_wait(tid); });
              });
            }
            const std::string text = "said: " + line + "\n";
            [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
          });
          if (!said || cleanup.say_failure_line([](const std::string&) {})) ::_exit(1);
          halt_if_interrupted();
          interrupt_and_wait(SIGINT);
        },
        ::testing::ExitedWithCode(128 + SIGINT),
        ::testing::StrEq("ran\nsaid: sandbox sbx9 left\n"));
  }
}

// A second signal while a network clean-up hangs ends it at once, with the first signal's
// status and the clean-up's line, well before the time limit would. The time is the child's
// own, from the second signal on: a stand-by thread says so should the process still be there
// half the limit later, which only an end at the limit leaves it time to say.
TEST_F(InterruptTest, SecondSignalEndsANetworkCleanUpAtOnce) {
  EXPECT_EXIT(
      {
        InterruptCleanup cleanup(
            [] {
              note_run();
              std::thread([] {
                std::this_thread::sleep_for(kInterruptCleanupLimit / 2);
                constexpr std::string_view kLate = "still running\n";
                [[maybe_unused]] auto n = ::write(STDERR_FILENO, kLate.data(), kLate.size());
              }).detach();
              ::kill(::getpid(), SIGINT);
              ::sleep(60);
              return true;
            },
            "sandbox left running", InterruptCleanup::Kind::Network);
        interrupt_and_wait(SIGTERM);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), ::testing::StrEq("ran\nsandbox left running\n"));
}

// Further signals cut only the network clean-ups: the local ones still run to their end, and
// the network ones cut short or never started say what they leave. The process ends with the
// first signal's status.
TEST_F(InterruptTest, FurtherSignalsCutOnlyNetworkCleanUps) {
  struct Case {
    const char* name;
    int first, second;
  };
  const Case cases[] = {{"INT then TERM", SIGINT, SIGTERM},
                        {"TERM then INT", SIGTERM, SIGINT},
                        {"QUIT then QUIT", SIGQUIT, SIGQUIT}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          auto line = [](std::string_view text) {
            [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
          };
          InterruptCleanup earlier_local(
              [&] {
                line("earlier local ran\n");
                return true;
              },
              "earlier local left");
          InterruptCleanup never_started([] { return true; }, "sandbox A left",
                                         InterruptCleanup::Kind::Network);
          // More signals while a local clean-up runs do not end it.
          InterruptCleanup slow_local(
              [&] {
                for (int i = 0; i < 3; ++i) ::kill(::getpid(), c.second);
                line("slow local ran\n");
                return true;
              },
              "slow local left");
          // The further signal comes while this one waits for a reply that never comes.
          InterruptCleanup hanging(
              [&]() -> bool {
                line("delete sent\n");
                ::kill(::getpid(), c.second);
                for (;;) ::pause();
              },
              "sandbox B left", InterruptCleanup::Kind::Network);
          interrupt_and_wait(c.first);
        },
        ::testing::ExitedWithCode(128 + c.first),
        ::testing::StrEq("delete sent\nslow local ran\nearlier local ran\n"
                         "sandbox B left\nsandbox A left\n"))
        << c.name;
  }
}

// Once a command has settled its ending, the ending signals go unheard until the process exits,
// whoever held one when it settled and puts it back afterwards: nothing (the default, the
// quit stand-in), a pipe of ours, the interrupt's watcher (which begins no clean-up for them),
// a raw terminal's restore and an event loop's listener, the one that settled.
TEST_F(InterruptTest, SignalsAfterASettledEndingGoUnheard) {
  auto every_signal = [] {
    for (int sig : kInterruptSignals) ::kill(::getpid(), sig);
  };
  struct Case {
    const char* holder;
    std::function<void()> settle_and_put_back;
  };
  const Case cases[] = {
      {"nothing", [] { settle_ending(); }},
      {"the quit stand-in",
       [] {
         install_quit_stand_in();
         settle_ending();
       }},
      {"a pipe",
       [] {
         SignalPipe pipe{std::span<const int>(kInterruptSignals)};
         settle_ending();
       }},
      {"the watcher",
       [&] {
         {
           InterruptCleanup cleanup(
               [] {
                 note_run();
                 return true;
               },
               "");
           settle_ending();
           every_signal();
         }
         halt_if_interrupted();
       }},
      {"a raw terminal's restore",
       [&] {
         // No terminal of the test's: the restore's write fails, and changes nothing.
         int fds[2];
         if (::pipe(fds) != 0) ::_exit(2);
         arm_terminal_restore_on_signal(fds[0], termios{});
         settle_ending();
         ::kill(::getpid(), SIGTERM);
         disarm_terminal_restore_on_signal();
       }},
      {"an event loop's listener",
       [] {
         auto ran = async::run_main([](async::Executor ex) -> async::Awaitable<void> {
           auto listener = async::SignalListener::create(ex, SIGINT);
           if (!listener) ::_exit(2);
           ::kill(::getpid(), SIGINT);
           if (!co_await (*listener)->next()) ::_exit(3);
           if (!ending_settled()) ::_exit(4);
         });
         if (!ran) ::_exit(5);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          c.settle_and_put_back();
          every_signal();
          ::_exit(7);
        },
        ::testing::ExitedWithCode(7), ::testing::StrEq(""))
        << c.holder;
  }
}

// Whether the thread `tid` of this process is asleep (blocked in a wait), from its stat line.
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// The owner unregisters the last clean-up while the interrupt runs it, and a later signal
// comes once the owner waits for that run: the signals are still caught, and the process ends
// with the first one's status, not by the later one.
TEST_F(InterruptTest, LaterSignalAfterTheLastCleanUpGoesKeepsTheFirstStatus) {
  EXPECT_EXIT(
      {
        int started[2];
        int go[2];
        if (::pipe(started) != 0 || ::pipe(go) != 0) ::_exit(1);
        auto cleanup = std::make_unique<InterruptCleanup>(
            [&] {
              note_run();
              char byte = 0;
              [[maybe_unused]] auto w = ::write(started[1], "x", 1);
              [[maybe_unused]] auto r = ::read(go[0], &byte, 1);
              return true;
            },
            "");
        ::kill(::getpid(), SIGINT);
        char byte = 0;
        if (::read(started[0], &byte, 1) != 1) ::_exit(2);
        std::atomic<bool> unregistering{false};
        std::thread later([&] {
          while (!unregistering.load() || !asleep(::getpid())) ::sched_yield();
          ::kill(::getpid(), SIGTERM);
          [[maybe_unused]] auto w = ::write(go[1], "x", 1);
        });
        later.detach();
        unregistering = true;
        cleanup.reset();
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::StrEq("ran\n"));
}

// Work that must not be cut short holds the end back: its line comes as the interrupt does, a
// second signal does not end the process in the middle, and the process ends with the first
// signal's status once the work is over.
TEST_F(InterruptTest, DeferralHoldsTheEndUntilTheWorkIsOver) {
  EXPECT_EXIT(
      {
        InterruptCleanup cleanup(
            [] {
              note_run();
              return true;
            },
            "");
        {
          InterruptDeferral finishing("finishing out.bin");
          ::kill(::getpid(), SIGQUIT);
          while (!interrupt_under_way()) ::sched_yield();
          ::kill(::getpid(), SIGTERM);
          constexpr std::string_view kDone = "done\n";
          [[maybe_unused]] auto n = ::write(STDERR_FILENO, kDone.data(), kDone.size());
        }
        ::_exit(1);  // not reached: the work's end waits for the interrupt's
      },
      ::testing::ExitedWithCode(128 + SIGQUIT),
      ::testing::AllOf(::testing::HasSubstr("finishing out.bin\n"),
                       ::testing::HasSubstr("done\n")));
}

// Work about to begin once an interrupt is under way never begins.
TEST_F(InterruptTest, DeferralAfterTheInterruptStartsNothing) {
  EXPECT_EXIT(
      {
        InterruptCleanup cleanup(
            [] {
              note_run();
              return true;
            },
            "");
        ::kill(::getpid(), SIGINT);
        while (!interrupt_under_way()) ::sched_yield();
        InterruptDeferral finishing("finishing out.bin");
        ::_exit(1);
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::StrEq("ran\n"));
}

// A signal counts from its delivery, before the watcher thread takes it up: what the calling
// thread would start next (a request in a sandbox whose create reply just came) never starts.
TEST_F(InterruptTest, SignalDeliveredButNotYetTakenUpCountsAtOnce) {
  EXPECT_EXIT(
      {
        InterruptCleanup cleanup(
            [] {
              note_run();
              return true;
            },
            "");
        // Directed at this thread, the handler has run when the call returns.
        ::pthread_kill(::pthread_self(), SIGINT);
        if (!interrupt_under_way()) {
          constexpr std::string_view kMissed = "missed\n";
          [[maybe_unused]] auto n = ::write(STDERR_FILENO, kMissed.data(), kMissed.size());
          ::_exit(1);
        }
        halt_if_interrupted();
        ::_exit(1);
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::StrEq("ran\n"));
}

// Once an interrupt is under way, the command's threads are refused new requests, and the
// clean-ups are not: those on the interrupt's threads and one the command runs itself.
TEST_F(InterruptTest, NewRequestsAreRefusedOutsideTheCleanUpsOnly) {
  auto say = [](std::string_view text) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  };
  EXPECT_EXIT(
      {
        InterruptCleanup earlier(
            [&] {
              say(new_requests_refused() ? "earlier refused\n" : "earlier allowed\n");
              return true;
            },
            "");
        InterruptCleanup later(
            [&] {
              say(new_requests_refused() ? "later refused\n" : "later allowed\n");
              return true;
            },
            "");
        if (new_requests_refused()) ::_exit(2);
        ::pthread_kill(::pthread_self(), SIGINT);
        // Run here unless the interrupt took it first; either way it runs once, allowed.
        later.run_now();
        if (!new_requests_refused()) ::_exit(3);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(128 + SIGINT),
      ::testing::StrEq("later allowed\nearlier allowed\n"));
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

// The clean-ups run latest first: what was set up last is undone first.
TEST_F(InterruptTest, CleanUpsRunLatestFirst) {
  EXPECT_EXIT(
      {
        auto line = [](std::string_view text) {
          return [text] {
            [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
            return true;
          };
        };
        InterruptCleanup first(line("first\n"), "");
        InterruptCleanup second(line("second\n"), "");
        interrupt_and_wait(SIGINT);
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::StrEq("second\nfirst\n"));
}

// A clean-up unregistered after the interrupt began (its owner went away meanwhile) neither
// runs nor reports: what it refers to may be gone.
TEST_F(InterruptTest, CleanUpDroppedDuringTheInterruptDoesNotRun) {
  EXPECT_EXIT(
      {
        auto earlier = std::make_unique<InterruptCleanup>(
            [] {
              note_run();
              return false;
            },
            "earlier left behind");
        InterruptCleanup later(
            [&] {
              earlier.reset();
              return true;
            },
            "");
        interrupt_and_wait(SIGINT);
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::IsEmpty());
}

// A signal ignored when the program started (nohup) is neither caught nor un-ignored; the
// other signals still interrupt.
TEST_F(InterruptTest, SignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        // The death test's child starts afresh: this is its start as far as dispositions go.
        std::signal(SIGHUP, SIG_IGN);
        {
          InterruptCleanup cleanup(
              [] {
                note_run();
                return true;
              },
              "");
          ::kill(::getpid(), SIGHUP);
          struct sigaction now {};
          ::sigaction(SIGHUP, nullptr, &now);
          if (now.sa_handler != SIG_IGN) ::_exit(1);
          SignalPipe pipe({SIGHUP});
          if (pipe.fd() < 0) ::_exit(2);
          ::sigaction(SIGHUP, nullptr, &now);
          if (now.sa_handler != SIG_IGN) ::_exit(3);
          interrupt_and_wait(SIGINT);
        }
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::StrEq("ran\n"));
}

// The death test's child runs the test again from the start; it finds the parent's
// directory through the environment, so that the parent sees what the child left.
class RemovedPathTest : public InterruptTest {
 protected:
  static constexpr const char* kDirVariable = "QM_TEST_REMOVED_PATH_DIR";
  void SetUp() override {
    InterruptTest::SetUp();
    if (const char* inherited = std::getenv(kDirVariable)) {
      dir_ = inherited;
      return;
    }
    own_.emplace();
    dir_ = own_->path();
    ::setenv(kDirVariable, dir_.c_str(), 1);
  }
  void TearDown() override {
    if (own_) ::unsetenv(kDirVariable);
  }
  std::filesystem::path at(std::string_view name) const { return dir_ / name; }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  std::optional<qm::testing::TempDir> own_;
  std::filesystem::path dir_;
};

int create_file(InterruptRemovedPath& p) {
  return p.create(
      [&] { return ::open(p.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
}

// An interrupt removes what was made, and only that: a kept file and a file someone else
// made first under the same name stay.
TEST_F(RemovedPathTest, InterruptRemovesWhatThisProcessMadeAndKeepsTheRest) {
  std::ofstream(at("theirs")) << "theirs";
  EXPECT_EXIT(
      {
        InterruptRemovedPath ours(at("ours"));
        if (create_file(ours) < 0 || !ours.created()) ::_exit(1);
        InterruptRemovedPath taken(at("theirs"));
        if (create_file(taken) >= 0 || errno != EEXIST || taken.created()) ::_exit(2);
        InterruptRemovedPath kept(at("kept.tmp"));
        if (create_file(kept) < 0) ::_exit(3);
        if (!kept.keep([&] { return ::rename(at("kept.tmp").c_str(), at("kept").c_str()) == 0; }))
          ::_exit(4);
        InterruptRemovedPath tree(at("tree"), InterruptRemovedPath::Kind::Tree);
        if (tree.create([&] { return ::mkdir(tree.path().c_str(), 0700); }) != 0) ::_exit(5);
        std::ofstream(at("tree") / "inside") << "x";
        InterruptRemovedPath never(at("never"));
        interrupt_and_wait(SIGTERM);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), ::testing::IsEmpty());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept", "theirs"}));
}

// Without an interrupt, the owner's scope decides: a file made and not kept goes with it.
TEST_F(RemovedPathTest, GoesWithItsOwnerUnlessKept) {
  {
    InterruptRemovedPath made(at("made"));
    ASSERT_GE(create_file(made), 0);
    InterruptRemovedPath kept(at("kept"));
    ASSERT_GE(create_file(kept), 0);
    EXPECT_TRUE(kept.keep());
    InterruptRemovedPath early(at("early"));
    ASSERT_GE(create_file(early), 0);
    EXPECT_TRUE(early.remove_now());
    EXPECT_FALSE(std::filesystem::exists(at("early")));
  }
  EXPECT_FALSE(std::filesystem::exists(at("made")));
  EXPECT_TRUE(std::filesystem::exists(at("kept")));
}

// The name is prefix, six letters or digits and suffix; the mode is exactly the one asked
// for, whatever the umask.
TEST_F(RemovedPathTest, TempFileHasItsModeAndGoesUnlessRenamed) {
  std::filesystem::path path;
  {
    const mode_t old_umask = ::umask(0077);
    auto file = TempFile::create(dir_, "pre-", ".tar.gz", 0640);
    ::umask(old_umask);
    ASSERT_TRUE(file.has_value());
    path = file->path();
    EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("pre-[A-Za-z0-9]{6}\\.tar\\.gz"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    auto renamed = TempFile::create(dir_, "next-", "");
    ASSERT_TRUE(renamed.has_value());
    ASSERT_EQ(::write(renamed->fd(), "data", 4), 4);
    ASSERT_TRUE(renamed->rename_to(at("final")).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ifstream final_file(at("final"));
  std::string text;
  final_file >> text;
  EXPECT_EQ(text, "data");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(RemovedPathTest, InterruptRemovesATempFile) {
  EXPECT_EXIT(
      {
        auto file = TempFile::create(dir_, "quillmarsh-build-context-", ".tar.gz");
        if (!file) ::_exit(1);
        interrupt_and_wait(SIGINT);
      },
      ::testing::ExitedWithCode(128 + SIGINT), ::testing::IsEmpty());
  EXPECT_EQ(entries(), 0u);
}

// A spinner's last frame is cleared before an interrupt ends the process, and before the
// lines of the clean-ups that failed.
TEST_F(InterruptTest, SpinnerLineIsClearedOnInterrupt) {
  EXPECT_EXIT(
      {
        InterruptCleanup earlier([] { return false; }, "sandbox left running");
        Spinner::Options options;
        options.width = 80;
        options.out = [](std::string_view text) {
          [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
        };
        Spinner spinner("waiting", std::move(options));
        interrupt_and_wait(SIGINT);
      },
      ::testing::ExitedWithCode(128 + SIGINT),
      ::testing::EndsWith(std::string(kClearLine) + "sandbox left running\n"));
}

}  // namespace
}  // namespace qm::support
