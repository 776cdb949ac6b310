#include "support/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"
#include "unit/core_test_support.hpp"

namespace {

using namespace qm::support;

ProcessSpec captured(std::string program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.in = Stdio::pipe();
  spec.out = Stdio::pipe();
  spec.err = Stdio::pipe();
  return spec;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

class ProcessDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST(Process, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  auto r = run(captured("printf", {"%s|", "a b", "$(echo x)", ";", "*", "'\"", ""}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "a b|$(echo x)|;|*|'\"||");
  EXPECT_EQ(r->err, "");
}

TEST(Process, InputIsFedAndBothOutputsAreReadWithoutDeadlock) {
  // Far more than a pipe holds, both ways at once: a loop that wrote all input before
  // reading would stall with cat blocked on a full output pipe.
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
  auto r = run(captured("sh", {"-c", "cat; echo done >&2"}), input);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_EQ(r->err, "done\n");
}

TEST(Process, ExitStatusOrSignal) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::string described;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status 0"},
      {"exit 3", 3, std::nullopt, "exit status 3"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal 15 (Terminated)"},
      {"kill -KILL $$", std::nullopt, SIGKILL, "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(captured("sh", {"-c", c.script}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_EQ(r->status.signal, c.signal);
    EXPECT_EQ(r->status.success(), c.code == 0);
    EXPECT_EQ(r->status.describe(), c.described);
  }
}

TEST(Process, EnvironmentIsOursWithChangesOnTop) {
  ASSERT_EQ(::setenv("QM_PROCESS_KEEP", "kept", 1), 0);
  ASSERT_EQ(::setenv("QM_PROCESS_DROP", "dropped", 1), 0);
  ASSERT_EQ(::setenv("QM_PROCESS_SET", "old", 1), 0);
  auto spec = captured("env", {});
  spec.env = {
      {"QM_PROCESS_DROP", std::nullopt}, {"QM_PROCESS_SET", "new"}, {"QM_PROCESS_ADD", "a=b c"}};
  auto r = run(spec);
  ASSERT_TRUE(r) << r.error().text();
  auto lines = lines_of(r->out);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("QM_PROCESS_KEEP=kept"));
  EXPECT_TRUE(has("QM_PROCESS_SET=new"));
  EXPECT_TRUE(has("QM_PROCESS_ADD=a=b c"));
  EXPECT_FALSE(has("QM_PROCESS_SET=old"));
  EXPECT_EQ(r->out.find("QM_PROCESS_DROP"), std::string::npos);

  spec.clear_env = true;
  auto bare = run(spec);
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(lines_of(bare->out),
            (std::vector<std::string>{"QM_PROCESS_ADD=a=b c", "QM_PROCESS_SET=new"}));
  ::unsetenv("QM_PROCESS_KEEP");
  ::unsetenv("QM_PROCESS_DROP");
  ::unsetenv("QM_PROCESS_SET");
}

TEST_F(ProcessDir, WorkingDirectoryAndFilesForStreams) {
  std::ofstream(dir_ + "/in.txt") << "from a file\n";
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "pwd; cat; echo oops >&2"};
  spec.cwd = dir_;
  spec.in = Stdio::file(dir_ + "/in.txt");
  spec.out = Stdio::file(dir_ + "/out.txt");
  spec.err = Stdio::file(dir_ + "/err.txt", true);
  std::ofstream(dir_ + "/err.txt") << "earlier\n";
  std::ofstream(dir_ + "/out.txt") << "replaced entirely by the child's output\n";
  auto r = run(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(read("out.txt"), std::filesystem::canonical(dir_).string() + "\nfrom a file\n");
  EXPECT_EQ(read("err.txt"), "earlier\noops\n");

  // Null input reads as empty; null output swallows.
  ProcessSpec null_spec = captured("cat", {});
  null_spec.in = Stdio::null();
  auto empty = run(null_spec);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
  null_spec.in = Stdio::pipe();
  null_spec.out = Stdio::null();
  auto swallowed = run(null_spec, "text");
  ASSERT_TRUE(swallowed);
  EXPECT_EQ(swallowed->out, "");
  EXPECT_TRUE(swallowed->status.success());
}

TEST_F(ProcessDir, StartFailuresAreValuesWithTheReason) {
  auto missing = spawn(captured("qm-no-such-program", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "failed to start 'qm-no-such-program': No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code.value(), ENOENT);

  auto by_path = spawn(captured(dir_ + "/nothing", {}));
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().code.value(), ENOENT);

  std::ofstream(dir_ + "/plain") << "not executable\n";
  auto not_exec = spawn(captured(dir_ + "/plain", {}));
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().code.value(), EACCES);

  auto spec = captured("true", {});
  spec.cwd = dir_ + "/gone";
  auto bad_cwd = spawn(spec);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().text(), "failed to start 'true' in '" + dir_ +
                                        "/gone': No such file or directory (os error 2)");

  spec = captured("cat", {});
  spec.in = Stdio::file(dir_ + "/absent");
  auto bad_file = spawn(spec);
  ASSERT_FALSE(bad_file);
  EXPECT_EQ(bad_file.error().text(),
            "failed to open '" + dir_ + "/absent': No such file or directory (os error 2)");
}

TEST(Process, OutputReadLineByLineWhileTheChildRuns) {
  ProcessSpec spec;
  spec.program = "sh";
  // The second line only comes once we answer the first: proof the lines arrive live.
  spec.args = {"-c", "echo first; read answer; echo \"got $answer\"; printf 'no newline'"};
  spec.in = Stdio::pipe();
  spec.out = Stdio::pipe();
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().text();
  auto first = child->read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<std::string>("first"));
  ASSERT_TRUE(child->write_stdin("yes\n"));
  child->close_stdin();
  std::vector<std::string> rest;
  while (true) {
    auto line = child->read_line();
    ASSERT_TRUE(line);
    if (!*line) break;
    rest.push_back(**line);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"got yes", "no newline"}));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  auto again = child->wait();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success());
}

TEST(Process, WritingToAChildThatStoppedReadingIsAnErrorNotASignal) {
  auto child = spawn(captured("true", {}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  auto w = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code.value(), EPIPE);

  // run() keeps going: the status tells what happened.
  auto r = run(captured("sh", {"-c", "exit 5"}), std::string(4 << 20, 'x'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status.code, 5);
}

TEST(Process, ChildrenDoNotInheritOurIgnoredSigpipe) {
  note_start_signal_dispositions();  // before SIGPIPE is ignored, as the entry does
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = run(captured("sh", {"-c", "kill -PIPE $$; exit 7"}));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.signal, SIGPIPE);
}

TEST(Process, KillAndDroppingAChildReapsIt) {
  ProcessSpec spec;
  spec.program = "cat";
  spec.in = Stdio::pipe();
  auto child = spawn(spec);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);

  // cat ends once its input closes; dropping the object closes it and reaps the child.
  pid_t pid = -1;
  {
    auto dropped = spawn(spec);
    ASSERT_TRUE(dropped);
    pid = dropped->pid();
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An owner stops its child as an interrupt does: the signal passed on (SIGQUIT as SIGTERM,
// which leaves no core file), a child that outlasts it killed once `cut_fd` becomes readable,
// and SIGKILL not waited out.
TEST(Process, StopPassesTheSignalOnAndKillsOnceCut) {
  struct Case {
    const char* name;
    const char* trapped;  // what the child takes without ending; "" for nothing
    int signal;
    bool cut;      // a further signal comes (the cut descriptor is readable)
    int ended_by;  // the signal that ended the child
  } cases[] = {
      {"SIGHUP goes on as itself", "", SIGHUP, false, SIGHUP},
      {"SIGQUIT goes on as SIGTERM", "", SIGQUIT, false, SIGTERM},
      {"SIGKILL", "TERM", SIGKILL, false, SIGKILL},
      {"outlasted, then cut", "TERM HUP", SIGTERM, true, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec;
    spec.program = "sh";
    // Says it is ready once its traps are set, then waits; sleep keeps the default actions.
    spec.args = {"-c", std::string("trap '' ") + (*c.trapped ? c.trapped : "USR2") +
                           "; echo ready; while :; do sleep 1; done"};
    spec.out = Stdio::pipe();
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    auto ready = child->read_line();
    ASSERT_TRUE(ready && *ready);
    int cut[2];
    ASSERT_EQ(::pipe(cut), 0);
    UniqueFd cut_read(cut[0]), cut_write(cut[1]);
    if (c.cut) (void)write_all(cut_write.get(), "x");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(child->stop(c.signal, cut_read.get()));
    // Nothing here waits out the time limit. A stop that did would end as one that was cut,
    // only later: with SIGKILL, no sooner than the limit after this start. Any earlier end
    // was not the limit's, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kInterruptCleanupLimit);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, c.ended_by);
  }
  // A child that has ended already, or was waited for, takes no signal.
  ProcessSpec spec;
  spec.program = "true";
  auto done = spawn(spec);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->wait());
  EXPECT_TRUE(done->stop(SIGTERM));
}

// Children start with no core files, whatever our own limit, unless their spec lets them
// have ours; our limit is ours again afterwards.
TEST(Process, ChildrenStartWithoutCoreFilesUnlessLetHaveThem) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  if (saved.rlim_max == 0) GTEST_SKIP() << "core files are not allowed here at all";
  const rlimit allowed{saved.rlim_max, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  const std::string ours =
      saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max / 512);
  for (const bool core_files : {false, true}) {
    SCOPED_TRACE(core_files ? "let have them" : "ours");
    ProcessSpec spec = captured("sh", {"-c", "ulimit -c"});
    spec.core_files = core_files;
    auto done = run(spec);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->out, (core_files ? ours : "0") + "\n");
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &now), 0);
    EXPECT_EQ(now.rlim_cur, allowed.rlim_cur);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &saved), 0);
}

// Waits, for as long as a stuck test may take, for process `pid` (not ours to reap) to end.
bool ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 30'000) == 1;
  ::close(fd);
  return ended;
}

// A child leads a process group of its own unless it shares ours, and a signal sent to it
// reaches what it started in turn.
TEST(Process, ChildLeadsItsOwnGroupUnlessItSharesOurs) {
  // Registered, the interrupts are watched, as they are around every child of a command.
  InterruptCleanup watched([] { return true; }, std::string());
  ASSERT_TRUE(interrupts_watched());
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own group" : "our group");
    ProcessSpec spec = captured("sh", {"-c", "sleep 600 & echo $!; wait"});
    spec.own_group = own;
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    // Run from a terminal's foreground, every child shares our group.
    const bool leads = own && !in_terminal_foreground();
    EXPECT_EQ(::getpgid(child->pid()), leads ? child->pid() : ::getpgrp());
    auto line = child->read_line();
    ASSERT_TRUE(line && *line);
    const pid_t started = std::stoi(**line);
    ASSERT_TRUE(child->kill(SIGTERM));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    if (leads) {
      EXPECT_TRUE(ends(started)) << "what the child started outlived it";
    } else {
      ::kill(started, SIGKILL);
    }
  }
}

}  // namespace

namespace qm::support {
namespace {

// Sends SIGUSR1 to the calling thread three times, each once the thread is blocked in one of
// the system calls `calls` (in the wait under test, not merely about to wait) and the signal
// before has been handled; then calls `then`, which lets the wait end. The handler counts and
// is installed without SA_RESTART, so each signal cuts the wait short with EINTR.
class Interrupter {
 public:
  static constexpr int kSignals = 3;

  Interrupter(std::vector<long> calls, std::function<void()> then)
      : target_(::pthread_self()), tid_(testing::thread_id()) {
    handled_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { ++handled_; };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &old_);
    // A wait that never blocks fails the test rather than holding it (`eventually`'s bound).
    thread_ = std::thread([this, calls = std::move(calls), then = std::move(then)] {
      for (int i = 0; i < kSignals; ++i) {
        if (!testing::eventually([&] { return testing::blocked_in(tid_, calls); }, &given_up_))
          break;
        ::pthread_kill(target_, SIGUSR1);
        if (!testing::eventually([&] { return handled_.load() > i; }, &given_up_)) break;
      }
      then();
    });
  }
  // A wait that ended before its signals came (failed at the first EINTR, say) lets the thread
  // go here.
  ~Interrupter() {
    given_up_ = true;
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }
  int handled() const { return handled_.load(); }

 private:
  static inline std::atomic<int> handled_{0};
  pthread_t target_;
  pid_t tid_;
  struct sigaction old_ {};
  std::atomic<bool> given_up_{false};
  std::thread thread_;
};

// Waits cut short by a signal start again instead of failing.
TEST(Process, WaitsRestartAfterAnInterrupt) {
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  UniqueFd release_read(release[0]), release_write(release[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends once the signals have come (or the test has gone).
    char byte;
    [[maybe_unused]] auto n = ::read(release[0], &byte, 1);
    ::_exit(7);
  }
  {
    Interrupter interrupter({SYS_wait4, SYS_waitid},
                            [&] { (void)write_all(release_write.get(), "x"); });
    auto status = wait_child(child);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    EXPECT_EQ(interrupter.handled(), Interrupter::kSignals);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  {
    Interrupter interrupter({SYS_poll, SYS_ppoll}, [&] { (void)write_all(write_end.get(), "x"); });
    pollfd p{read_end.get(), POLLIN, 0};
    auto ready = poll_fds(&p, 1, -1);
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_EQ(*ready, 1);
    EXPECT_EQ(interrupter.handled(), Interrupter::kSignals);
  }
  pollfd p{read_end.get(), POLLOUT, 0};
  EXPECT_EQ(poll_fds(&p, 1, 0), 0);  // a read end is never writable: the time passes
  EXPECT_FALSE(wait_child(child));   // already reaped: ECHILD
}

}  // namespace
}  // namespace qm::support

namespace qm::support {
namespace {

// Descriptors of ours without close-on-exec, as a library may leave them: a connection
// and a pipe. No child may see them, whatever its streams are.
TEST(Process, ChildrenGetOnlyTheirStandardDescriptors) {
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  const int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked_socket, 0);
  const std::vector<int> leaked{leaked_pipe[0], leaked_pipe[1], leaked_socket};
  // The shell tests each number against its own descriptor table and names the ones open.
  std::vector<std::string> args{
      "-c", "for n in \"$@\"; do [ -e /proc/$$/fd/$n ] && echo $n; done; :", "sh"};
  for (int fd : leaked) args.push_back(std::to_string(fd));

  struct Case {
    const char* name;
    Stdio in, out;
  };
  const std::string listing = std::string(::testing::TempDir()) + "/qm-fds-listing";
  const Case cases[] = {
      {"pipes", Stdio::pipe(), Stdio::pipe()},
      {"null and a file", Stdio::null(), Stdio::file(listing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = args;
    spec.in = c.in;
    spec.out = c.out;
    auto r = run(spec);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->status.success());
    std::string seen = r->out;
    if (c.out.kind == Stdio::Kind::File) {
      std::ifstream in(listing);
      seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(seen, "");
  }
  // Our own descriptors stay open.
  for (int fd : leaked) EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << fd;
  for (int fd : leaked) ::close(fd);
  std::remove(listing.c_str());
}

}  // namespace
}  // namespace qm::support

namespace qm::support {
namespace {

// The ignored signals of process `pid`, as a mask (bit n-1: signal n).
std::uint64_t ignored_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return ~std::uint64_t{0};
}

std::uint64_t bit(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

// A child starts with every signal at its default but those ignored when we started: SIGPIPE
// and SIGXFSZ, which we ignore ourselves, are not ignored by it, while a SIGHUP ignored by
// whoever started us (`nohup`) stays ignored. The death test's child is started with SIGHUP
// ignored (and whatever the test framework ignores around its start); SIGPIPE and SIGXFSZ are
// ignored after its start. Signals 32 and 33 belong to the C library, which leaves them
// ignored in children.
TEST(Process, ChildrenKeepOnlyTheSignalsIgnoredAtOurStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct sigaction ignore {};
  struct sigaction old_hup {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  EXPECT_EXIT(
      {
        note_start_signal_dispositions();
        const std::uint64_t at_start = ignored_signals(::getpid()) & 0x7fffffff;
        if ((at_start & bit(SIGHUP)) == 0) ::_exit(3);
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
        ProcessSpec spec;
        spec.program = "sleep";
        spec.args = {"60"};
        auto child = spawn(spec);
        if (!child) ::_exit(2);
        // The start returns once the program runs (the parent waits for the exec).
        const std::uint64_t seen = ignored_signals(child->pid()) & 0x7fffffff;
        (void)child->kill(SIGKILL);
        ::_exit(seen == at_start ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::sigaction(SIGHUP, &old_hup, nullptr);
}

// Where the death test's child finds the parent's directory (the child runs the test again
// from the start).
class ChildInterruptTest : public ::testing::Test {
 protected:
  static constexpr const char* kDirVariable = "QM_TEST_CHILD_INTERRUPT_DIR";
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
    if (const char* inherited = std::getenv(kDirVariable)) {
      dir_ = inherited;
      return;
    }
    char tmpl[] = "/tmp/qm-child-interrupt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    own_ = true;
    ::setenv(kDirVariable, dir_.c_str(), 1);
  }
  void TearDown() override {
    if (!own_) return;
    ::unsetenv(kDirVariable);
    std::filesystem::remove_all(dir_);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
  bool own_ = false;
};

// Waits for `path` to exist: the child says so by making it.
void wait_for_file(const std::string& path) {
  while (::access(path.c_str(), F_OK) != 0) ::sched_yield();
}

// Whether process `pid` has ended: gone, or a zombie left to its new parent.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// How one child of ours meets SIGTERM, and what this process gets.
struct InterruptedChild {
  const char* name;
  const char* on_term;  // "default" or "catch"
  int first, further;   // `further`: 0 for none
};

// Starts the child, sends `first` to this process once the child runs and, for one that
// catches SIGTERM, `further` once it has caught one; then waits for the end.
[[noreturn]] void interrupt_with_a_child(const InterruptedChild& c, const std::string& ready,
                                         const std::string& termed, const std::string& pid_file) {
  constexpr const char* kChild =
      "import signal, sys\n"
      "if sys.argv[3] == 'catch':\n"
      "    signal.signal(signal.SIGTERM, lambda *a: open(sys.argv[2], 'w').close())\n"
      "open(sys.argv[1], 'w').close()\n"
      "while True:\n"
      "    signal.pause()\n";
  ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c", kChild, ready, termed, c.on_term};
  auto child = spawn(spec);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text().c_str());
    ::_exit(1);
  }
  std::ofstream(pid_file) << child->pid();
  wait_for_file(ready);
  ::kill(::getpid(), c.first);
  if (c.further != 0) {
    wait_for_file(termed);
    ::kill(::getpid(), c.further);
  }
  for (;;) ::pause();
}

// An interrupt stops a running child with SIGTERM and waits for it before the process ends;
// one that outlasts SIGTERM is killed once a further signal comes.
TEST_F(ChildInterruptTest, InterruptStopsRunningChildrenAndWaitsForThem) {
  const InterruptedChild cases[] = {{"ends on SIGTERM", "default", SIGINT, 0},
                                    {"outlasts SIGTERM", "catch", SIGTERM, SIGINT},
                                    {"outlasts SIGTERM, Ctrl-\\ twice", "catch", SIGQUIT, SIGQUIT}};
  for (const InterruptedChild& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"ready", "termed", "pid"}) std::filesystem::remove(at(name));
    EXPECT_EXIT(interrupt_with_a_child(c, at("ready"), at("termed"), at("pid")),
                ::testing::ExitedWithCode(128 + c.first), ::testing::IsEmpty());
    if (!own_) continue;  // the death test's child passes the cases before its own
    pid_t pid = 0;
    std::ifstream(at("pid")) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ended(pid)) << "the child outlived us";
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

// How the program a child started meets the interrupt; it writes its process id to a file
// and sleeps, holding the child's output open.
struct StartedProgram {
  const char* name;
  const char* start;     // what the child starts the program through
  const char* prologue;  // what the program does first
  bool ours;             // in the child's group: stopped with it
};

// Sends SIGINT to this process. ThreadSanitizer's runtime now and then loses a signal that
// reaches a thread outside a blocking call: it defers the signal and then never runs our
// handler (traced: the delivery to our reading thread, the runtime's deferred round, no byte
// written to the interrupt's pipe; a program of a few lines with none of our code loses one
// the same way, a build without the sanitizer never). Under it the signal is sent again until
// the interrupt shows under way, which the handler's byte alone makes it; one that was taken
// is not repeated, short of a handler held up for seconds. Elsewhere it is sent once.
void send_sigint_until_taken() {
#if defined(__SANITIZE_THREAD__)
  for (;;) {
    ::kill(::getpid(), SIGINT);
    for (int i = 0; i < 200; ++i) {
      if (interrupt_under_way()) return;
      ::usleep(10'000);
    }
  }
#else
  ::kill(::getpid(), SIGINT);
#endif
}

// A child that starts `program` and waits for it, while this process reads the child's output
// (line by line, or all at once) and a clean-up waits for the reading to end, as a clone's
// removal of its destination waits for its step under way. SIGINT comes once the program runs.
[[noreturn]] void interrupt_while_a_child_program_holds_the_output(const StartedProgram& program,
                                                                   bool by_lines,
                                                                   const std::string& pid_file) {
  ::alarm(60);  // a reading that never ends fails the case rather than the whole run
  std::mutex reading;
  InterruptCleanup after_the_reading(
      [&] {
        std::lock_guard lock(reading);
        return true;
      },
      std::string());
  std::unique_lock lock(reading);
  ProcessSpec spec =
      captured("sh", {"-c", std::string(program.start) + " sh -c \"$1\" sh \"$2\"; exit 0", "sh",
                      std::string(program.prologue) +
                          "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 600",
                      pid_file});
  auto child = spawn(spec);
  if (!child) ::_exit(2);
  std::thread([pid_file] {
    wait_for_file(pid_file);
    send_sigint_until_taken();
  }).detach();
  if (by_lines) {
    while (auto line = child->read_line()) {
      if (!*line) break;
    }
  } else {
    (void)child->communicate();
  }
  lock.unlock();
  for (;;) ::pause();
}

// An interrupt stops what a child started with the child; once the child has ended, what
// holds its output open keeps no reader waiting, whether in its group or not.
TEST_F(ChildInterruptTest, InterruptStopsWhatAChildStartedAndEndsTheReading) {
  if (in_terminal_foreground())
    GTEST_SKIP() << "from a terminal's foreground, children share our group";
  const StartedProgram programs[] = {{"ends at SIGTERM", "", "", true},
                                     {"ignores SIGTERM", "", "trap '' TERM; ", true},
                                     {"leaves the group", "setsid", "", false}};
  for (const StartedProgram& program : programs) {
    for (const bool by_lines : {true, false}) {
      SCOPED_TRACE(std::string(program.name) + (by_lines ? ", read by lines" : ", read at once"));
      std::filesystem::remove(at("pid"));
      EXPECT_EXIT(interrupt_while_a_child_program_holds_the_output(program, by_lines, at("pid")),
                  ::testing::ExitedWithCode(128 + SIGINT), ::testing::IsEmpty());
      if (!own_) continue;
      pid_t pid = 0;
      std::ifstream(at("pid")) >> pid;
      ASSERT_GT(pid, 0);
      if (program.ours) {
        EXPECT_TRUE(ends(pid)) << "the child's program outlived us";
      }
      ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace qm::support
