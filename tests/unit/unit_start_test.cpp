// The unit tests start as the end-to-end tests start qm: every signal at its default action
// and none blocked, whatever the run was started under (nohup, a background job of a script, a
// parent that blocks signals). Ignored signals and the mask pass on to every child a test
// starts, and the code under test reads the dispositions at its start
// (signal_ignored_at_start) as the program's own.
//
// And with a home that is not the runner's: the binary gives itself a HOME of its own, removed
// at its end, and drops the runner's XDG folders, so that what the code under test writes in a
// home (settings, credentials, caches) goes there. Should the runner's qm folders change all
// the same during the run, the run fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "unit/core_test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kXdgFolders[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                   "XDG_STATE_HOME"};

// Where qm writes below a home, and below the XDG folders it reads.
std::vector<fs::path> qm_folders_of(const std::set<std::string>& homes,
                                    const std::set<std::string>& xdg) {
  std::vector<fs::path> folders;
  for (const auto& home : homes) {
    for (const char* sub : {".config/quillmarsh", ".cache/quillmarsh", ".quillmarsh"})
      folders.push_back(fs::path(home) / sub);
  }
  for (const auto& folder : xdg) folders.push_back(fs::path(folder) / "quillmarsh");
  return folders;
}

// The home the user database gives, which qm takes where HOME is unset or empty.
std::string user_database_home() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// What stands below `folders`: a folder by its mode; anything else by its mode, size, inode and
// time of change. A folder's own times are left out: a file made and removed meanwhile (by
// whatever else the runner does) leaves nothing behind.
using FolderState = std::map<std::string, std::tuple<unsigned, long long, unsigned long, long>>;

FolderState state_below(const std::vector<fs::path>& folders) {
  FolderState state;
  const auto note = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    state[path.string()] =
        S_ISDIR(st.st_mode)
            ? std::tuple(static_cast<unsigned>(st.st_mode), 0LL, 0UL, 0L)
            : std::tuple(static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
                         static_cast<unsigned long>(st.st_ino),
                         st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec);
  };
  for (const auto& top : folders) {
    note(top);
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(top, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec))
      note(it->path());
  }
  return state;
}

class UnitStart : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs the binary again: it keeps what its test set up on purpose
    // (a SIGHUP ignored, say), and the HOME its parent gave the run.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    signals_to_defaults();
    home_of_its_own();
  }

  void TearDown() override {
    // A forked child that came this far is not the run.
    if (home_.empty() || ::getpid() != pid_) return;
    std::error_code ec;
    fs::remove_all(home_, ec);
    const FolderState now = state_below(runner_folders_);
    std::string changed;
    for (const auto& [path, seen] : now) {
      const auto before = at_start_.find(path);
      if (before == at_start_.end() || before->second != seen) changed += "\n  " + path;
    }
    for (const auto& [path, seen] : at_start_) {
      if (!now.contains(path)) changed += "\n  " + path;
    }
    if (!changed.empty()) ADD_FAILURE() << "the tests wrote in the runner's home:" << changed;
  }

 private:
  static void signals_to_defaults() {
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

  void home_of_its_own() {
    std::set<std::string> homes, xdg;
    if (const char* home = std::getenv("HOME"); home && *home) homes.insert(home);
    if (const auto home = user_database_home(); !home.empty()) homes.insert(home);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      if (const char* folder = std::getenv(name); folder && *folder == '/') xdg.insert(folder);
    }
    runner_folders_ = qm_folders_of(homes, xdg);
    at_start_ = state_below(runner_folders_);
    std::string pattern = (fs::temp_directory_path() / "qm-unit-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no HOME of its own: " << std::strerror(errno);
      return;
    }
    home_ = pattern;
    pid_ = ::getpid();
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* name : kXdgFolders) ::unsetenv(name);
  }

  std::vector<fs::path> runner_folders_;
  FolderState at_start_;
  std::string home_;
  pid_t pid_ = 0;
};

[[maybe_unused]] ::testing::Environment* const kUnitStart =
    ::testing::AddGlobalTestEnvironment(new UnitStart);

// Where a run of this binary started by a test below writes what its test saw, and a path its
// test writes in.
constexpr const char* kReportVariable = "QM_TEST_UNIT_START_REPORT";
constexpr const char* kWriteVariable = "QM_TEST_UNIT_START_WRITE";

struct Rerun {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs this binary again on the test `name` alone, with the runner's environment but for
// `env` (VARIABLE=value, or VARIABLE alone to leave it out), after `in_child` (which may only
// call what is safe after a fork of a process with threads).
Rerun rerun(const qm::testing::TempDir& dir, const std::string& name,
            const std::vector<std::string>& env, void (*in_child)() = nullptr) {
  const std::string output = (dir / "output").string();
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + name};
  // The run is not one shard of many, which might hold no test.
  std::set<std::string> replaced = {kReportVariable, kWriteVariable};
  for (const auto& e : env) replaced.insert(e.substr(0, e.find('=')));
  std::vector<std::string> envs;
  for (const auto& e : env) {
    if (e.find('=') != std::string::npos) envs.push_back(e);
  }
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string var(entry.substr(0, entry.find('=')));
    if (!entry.starts_with("GTEST_") && !replaced.contains(var)) envs.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in_child) in_child();
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  Rerun run;
  if (pid < 0) return run;
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.output = qm::testing::read_text(output);
  return run;
}

bool exited_with(const Rerun& run, int code) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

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
  const Rerun run = rerun(dir, "UnitTestStart.SignalsAreAtTheirDefaultsWhateverTheRunStartedWith",
                          {std::string(kReportVariable) + "=" + report}, [] {
                            struct sigaction ignore {};
                            ignore.sa_handler = SIG_IGN;
                            for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1})
                              ::sigaction(sig, &ignore, nullptr);
                            sigset_t mask;
                            sigemptyset(&mask);
                            for (int sig : {SIGHUP, SIGTERM, SIGUSR2, SIGCHLD, SIGALRM})
                              sigaddset(&mask, sig);
                            ::sigprocmask(SIG_SETMASK, &mask, nullptr);
                          });
  EXPECT_TRUE(exited_with(run, 0)) << run.status << "\n" << run.output;
  ASSERT_TRUE(fs::exists(report)) << "the test did not run";
  EXPECT_EQ(qm::testing::read_text(report), "ignored:; blocked:");
}

// The tests see a HOME of the run's own, an empty folder that only its user may enter, and
// none of the runner's XDG folders; the folder is gone once the run is over. The test runs the
// binary again with a HOME and XDG folders of its choosing, and that run reports what it saw.
TEST(UnitTestStart, TheRunHasAHomeOfItsOwn) {
  if (const char* report = std::getenv(kReportVariable)) {
    const char* home = std::getenv("HOME");
    std::ofstream out(report);
    out << (home ? home : "") << "\n";
    struct stat st {};
    if (home && ::stat(home, &st) == 0 && S_ISDIR(st.st_mode))
      out << "folder " << std::oct << (st.st_mode & 07777) << std::dec << " owned by "
          << (st.st_uid == ::getuid() ? "us" : "another") << ", "
          << (fs::is_empty(home) ? "empty" : "not empty") << "\n";
    for (const char* name : kXdgFolders) out << name << (std::getenv(name) ? " set\n" : "\n");
    return;
  }
  qm::testing::TempDir dir;
  const fs::path given = dir / "runner";
  fs::create_directories(given / ".config" / "quillmarsh");
  const std::string report = (dir / "report").string();
  std::vector<std::string> env = {std::string(kReportVariable) + "=" + report,
                                  "HOME=" + given.string()};
  for (const char* name : kXdgFolders) env.push_back(std::string(name) + "=" + given.string());
  const Rerun run = rerun(dir, "UnitTestStart.TheRunHasAHomeOfItsOwn", env);
  EXPECT_TRUE(exited_with(run, 0)) << run.status << "\n" << run.output;
  ASSERT_TRUE(fs::exists(report)) << "the test did not run";
  std::ifstream in(report);
  std::string seen_home, seen_folder;
  std::getline(in, seen_home);
  std::getline(in, seen_folder);
  EXPECT_NE(seen_home, given.string());
  EXPECT_TRUE(fs::path(seen_home).is_absolute()) << seen_home;
  EXPECT_FALSE(seen_home.starts_with(given.string())) << seen_home;
  EXPECT_EQ(seen_folder, "folder 700 owned by us, empty");
  std::string rest, line;
  while (std::getline(in, line)) rest += line + "\n";
  EXPECT_EQ(rest, "XDG_CONFIG_HOME\nXDG_CACHE_HOME\nXDG_DATA_HOME\nXDG_STATE_HOME\n");
  EXPECT_FALSE(fs::exists(seen_home)) << "the run's HOME outlived it";
}

// A run during which something below the runner's qm folders was made, changed or removed
// fails, naming it, whatever its tests said; what else the runner's home holds is not qm's.
// The test runs the binary again with a HOME of its choosing, and that run's test writes
// where the case says.
TEST(UnitTestStart, ARunThatWritesInTheRunnersQmFoldersFails) {
  if (const char* path = std::getenv(kWriteVariable)) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::app) << "written by a test\n";
    return;
  }
  struct Case {
    std::string written;  // below the runner's home
    bool fails;
  };
  const Case cases[] = {
      {".config/quillmarsh/.credentials.toml", true},  // there before the run
      {".config/quillmarsh/new.toml", true},
      {".cache/quillmarsh/fastclone/pack", true},
      {".quillmarsh/config.toml", true},
      {"xdg-cache/quillmarsh/fastclone/pack", true},
      {".config/other/settings", false},
      {"quillmarsh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    qm::testing::TempDir dir;
    const fs::path runner = dir / "runner";
    qm::testing::write_text(runner / ".config" / "quillmarsh" / ".credentials.toml", "[a]\n");
    const fs::path written = runner / c.written;
    const Rerun run =
        rerun(dir, "UnitTestStart.ARunThatWritesInTheRunnersQmFoldersFails",
              {std::string(kWriteVariable) + "=" + written.string(), "HOME=" + runner.string(),
               "XDG_CACHE_HOME=" + (runner / "xdg-cache").string()});
    ASSERT_TRUE(fs::exists(written)) << "the test did not run:\n" << run.output;
    if (c.fails) {
      EXPECT_TRUE(exited_with(run, 1)) << run.status << "\n" << run.output;
      EXPECT_NE(run.output.find("the tests wrote in the runner's home:"), std::string::npos)
          << run.output;
      EXPECT_NE(run.output.find("\n  " + written.string() + "\n"), std::string::npos) << run.output;
    } else {
      EXPECT_TRUE(exited_with(run, 0)) << run.status << "\n" << run.output;
    }
  }
}

}  // namespace
