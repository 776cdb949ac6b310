#pragma once

// Helpers for tests that touch the file system, the environment and the current directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/env.hpp"

namespace qm::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-test-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// An environment holding exactly these variables, for code that reads it through a lookup.
inline support::EnvLookup fixed_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Sets (or unsets) an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the current directory for the life of the object.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs a shell command and gives its standard output, or nothing when it fails.
inline std::optional<std::string> run_capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

// Makes `levels` folders named `name` below `dir`, each inside the last, and a file `file`
// holding `text` in the deepest, through descriptors: their path may be longer than the system
// takes in one call, and longer than `TempDir`'s removal reaches (`rm -rf` reaches it). Gives
// the file's path below `dir`.
inline std::string deep_file(const fs::path& dir, int levels, const std::string& name,
                             const std::string& file, const std::string& text) {
  std::string rel;
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && at >= 0; ++i, rel += name + "/") {
    ::mkdirat(at, name.c_str(), 0700);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  const int f = ::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (f >= 0 && ::write(f, text.data(), text.size()) < 0) rel.clear();
  ::close(f);
  ::close(at);
  return rel + file;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Python's own TOML reader's view of a file, as JSON with sorted keys.
inline std::optional<std::string> python_toml_as_json(const fs::path& p) {
  return run_capture(
      "python3 -c 'import json,sys,tomllib; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), sort_keys=True))' " +
      shell_quote(p.string()));
}

// Runs `body` in a child process once `drop` has given up a power (false: it could not, and
// the result says so); its text result.
inline std::string in_child(const std::function<bool()>& drop,
                            const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = drop() ? body() : "could not drop the power";
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Runs `body` without root's power over permissions, which would read and write what the
// owner's bits keep out: as an ordinary user in a child process when run as root.
inline std::string as_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  return in_child([] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, body);
}

// The calling thread's id, as /proc/self/task names it.
inline pid_t thread_id() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The ids of this process's threads, those the code under test started included.
inline std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      ids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return ids;
}

// Whether thread `tid` of this process sleeps in one of the system calls `calls`, and, given
// `fd`, with that descriptor as the call's first argument. The kernel shows the number and the
// arguments of the call only while the thread sleeps in it: "running" while it runs or has been
// woken, nothing once it has ended. So a thread seen here waits in the call, where the test
// means it to be, rather than being about to.
inline bool blocked_in(pid_t tid, std::span<const long> calls, std::optional<int> fd = {}) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string first;
  if (!(in >> call >> first)) return false;
  if (std::find(calls.begin(), calls.end(), call) == calls.end()) return false;
  return !fd || std::stoull(first, nullptr, 16) == static_cast<unsigned long long>(*fd);
}
inline bool blocked_in(pid_t tid, std::initializer_list<long> calls, std::optional<int> fd = {}) {
  return blocked_in(tid, std::span<const long>(calls.begin(), calls.size()), fd);
}

// Whether some thread of this process sleeps in one of `calls` on `fd` (see `blocked_in`): for
// a thread the code under test started, whose id the test does not have.
inline bool some_thread_blocked_in(std::initializer_list<long> calls, int fd) {
  for (const pid_t tid : thread_ids())
    if (blocked_in(tid, calls, fd)) return true;
  return false;
}

// How long `eventually` waits at most: far more than any step of a test takes on a loaded
// machine under the sanitizers, so that only a case that never comes reaches it.
inline constexpr std::chrono::minutes kEventually{1};

// Waits until `done()` holds, looking again every few hundred microseconds: true then; false
// once `given_up` is set (the code the test waits for has ended without it) or after
// kEventually, so that a case that never comes fails its test rather than holding it.
template <typename Done>
bool eventually(Done done, const std::atomic<bool>* given_up = nullptr) {
  const auto bound = std::chrono::steady_clock::now() + kEventually;
  for (;;) {
    if (done()) return true;
    if ((given_up && given_up->load()) || std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace qm::testing
