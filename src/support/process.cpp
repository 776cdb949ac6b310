#include "support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "support/fs/fd_io.hpp"
#include "support/term/terminal.hpp"

extern char** environ;

namespace qm::support {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes what it holds unless released: the descriptors made for a child that may not start.
struct FdList {
  std::vector<int> fds;
  ~FdList() {
    for (int& fd : fds) close_fd(fd);
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  void release(int fd) {
    for (int& f : fds) {
      if (f == fd) f = -1;
    }
  }
};

// Takes one signal of `set` off the pending set without waiting, repeated after interrupts.
void take_pending_signal(const sigset_t& set) {
  const timespec zero{};
  while (::sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

// Writing to a child that stopped reading raises SIGPIPE, which would end us unless
// ignored. While a guard lives, SIGPIPE is blocked on this thread, and one raised meanwhile
// is taken off the pending set, so the write reports EPIPE and nothing else happens.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        take_pending_signal(set_);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

std::string quote_name(std::string_view name) {
  return fmt::format("'{}'", name);
}

// The descriptor the child gets for one stream, opened on our side (close-on-exec), or -1
// to inherit ours. For a pipe, `ours` receives our end.
std::expected<int, ProcessError> child_end(const Stdio& stdio, bool input, int& ours, FdList& fds) {
  switch (stdio.kind) {
    case Stdio::Kind::Inherit:
      return -1;
    case Stdio::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        return std::unexpected(ProcessError::from_errno("failed to create a pipe", errno));
      }
      ours = fds.keep(input ? p[1] : p[0]);
      return fds.keep(input ? p[0] : p[1]);
    }
    case Stdio::Kind::Null:
    case Stdio::Kind::File: {
      const bool null = stdio.kind == Stdio::Kind::Null;
      const std::string path = null ? "/dev/null" : stdio.path;
      int flags = O_CLOEXEC;
      if (input) {
        flags |= O_RDONLY;
      } else {
        flags |= O_WRONLY | (null ? 0 : O_CREAT | (stdio.append ? O_APPEND : O_TRUNC));
      }
      const int fd = ::open(path.c_str(), flags, 0666);
      if (fd < 0) {
        return std::unexpected(
            ProcessError::from_errno("failed to open " + quote_name(path), errno));
      }
      return fds.keep(fd);
    }
  }
  return -1;
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> out;
  if (!spec.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (!spec.env.contains(name)) out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : spec.env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The signals a child gets at their default action: every one but those ignored when we
// started, which a caller's `nohup` meant for the whole job.
sigset_t signals_to_default() {
  sigset_t set;
  sigfillset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (signal_ignored_at_start(sig)) sigdelset(&set, sig);
  }
  return set;
}

// While alive, the limit on core files that a child started now inherits: none, unless
// `core_files`. posix_spawn sets no resource limit of the child's, so ours is lowered while
// it starts and put back after; the children of every thread start one at a time, so that
// none inherits a limit meant for another. Only a crash of ours within the start itself
// would go without a core file meanwhile.
class CoreLimitForChild {
 public:
  explicit CoreLimitForChild(bool core_files) : lock_(mutex()) {
    if (core_files || ::getrlimit(RLIMIT_CORE, &saved_) != 0 || saved_.rlim_cur == 0) return;
    const rlimit none{0, saved_.rlim_max};
    lowered_ = ::setrlimit(RLIMIT_CORE, &none) == 0;
  }
  ~CoreLimitForChild() {
    if (lowered_) ::setrlimit(RLIMIT_CORE, &saved_);
  }
  CoreLimitForChild(const CoreLimitForChild&) = delete;
  CoreLimitForChild& operator=(const CoreLimitForChild&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> lock_;
  rlimit saved_{};
  bool lowered_ = false;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// What a child's owner and an interrupt's stop share. The owner reaps the child only under
// the mutex, so that while `reaped` is false the id is still this child's to signal.
struct Child::Watch {
  std::mutex mutex;
  pid_t pid = -1;
  bool group = false;  // the child leads a process group of its own
  bool reaped = false;
  bool closed = false;  // an interrupt's stop has run: the child is not started any more
  // Readable once an interrupt's stop is done with the child, so that its owner stops
  // reading a pipe that something outside the child may hold open.
  UniqueFd stopped;

  // Under `mutex` and while the child is not reaped, so that the id (of the process and of
  // its group, which the unreaped child keeps in use) is still this child's.
  void send(int sig) const { ::kill(group ? -pid : pid, sig); }

  // The one way a child is stopped, on an interrupt or by its owner (Child::stop): sends
  // `sig` (SIGQUIT as SIGTERM, so that the program leaves no core file) and waits for the
  // child to end; once `cut` becomes readable, or the time limit has passed, SIGKILL instead,
  // and the wait goes on. Once the child has ended, what is left of its group is killed. The
  // errno of a first signal that could not be sent, 0 otherwise: nothing is waited for then.
  int stop(int sig, int cut) {
    if (sig == SIGQUIT) sig = SIGTERM;
    UniqueFd pidfd;
    pid_t id = -1;
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (pid <= 0 || reaped) {
        notify_stopped();
        return 0;
      }
      id = pid;
      // Its end is seen through this descriptor whoever reaps it.
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, id, 0)));
      if (::kill(group ? -pid : pid, sig) != 0) {
        const int err = errno;
        notify_stopped();
        return err;
      }
      // A member stopped by the terminal (reading it from outside the foreground) would
      // otherwise take the signal only when continued.
      if (group) send(SIGCONT);
    }
    const auto deadline = std::chrono::steady_clock::now() + kInterruptCleanupLimit;
    bool killed = sig == SIGKILL;
    for (;;) {
      if (ended(pidfd.get(), id)) {
        // Whatever the child started and left behind had the same signal and no claim to
        // more time than the child took: it would only keep its output open.
        {
          std::lock_guard lock(mutex);
          if (group && !reaped) send(SIGKILL);
        }
        notify_stopped();
        return 0;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!killed && left.count() > 0) {
        pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {cut, POLLIN, 0}};
        // Without a process descriptor (an old kernel) the end is looked for now and then.
        const int timeout = pidfd.valid() ? static_cast<int>(left.count()) : 10;
        const int n = ::poll(fds, 2, std::min(timeout, static_cast<int>(left.count())));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n > 0 && (fds[1].revents & POLLIN) == 0)) continue;
      }
      if (!killed) {
        std::lock_guard lock(mutex);
        if (!reaped) send(SIGKILL);
        killed = true;
      }
      if (pidfd.valid()) {
        pollfd fd{pidfd.get(), POLLIN, 0};
        (void)poll_fds(&fd, 1, -1);
      } else {
        ::usleep(10'000);
      }
    }
  }

  void notify_stopped() const {
    if (!stopped.valid()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopped.get(), &one, sizeof one);
  }

  // Whether the child has ended (reaped or not).
  bool ended(int pidfd, pid_t id) {
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      return ::poll(&fd, 1, 0) > 0;
    }
    std::lock_guard lock(mutex);
    if (reaped) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == id;
  }
};

// ---------------------------------------------------------------------------------------
// Errors and statuses

ProcessError ProcessError::from_errno(std::string what, int err) {
  return ProcessError{std::move(what), std::error_code(err, std::generic_category())};
}

std::string ProcessError::text() const {
  if (!code) return what;
  return fmt::format("{}: {}", what, IoError{code, {}}.text());
}

std::string ProcessError::debug() const {
  return fmt::format("ProcessError {{ what: {}, code: {} }}", debug_quote(what), code.value());
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) {
    const char* name = sigdescr_np(*signal);
    return name ? fmt::format("signal {} ({})", *signal, name) : fmt::format("signal {}", *signal);
  }
  return "unknown status";
}

// ---------------------------------------------------------------------------------------
// Starting

void close_inherited_descriptors(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

bool in_terminal_foreground() {
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) return false;  // no controlling terminal
  const pid_t foreground = ::tcgetpgrp(tty);
  ::close(tty);
  return foreground == ::getpgrp();
}

std::expected<Child, ProcessError> spawn(const ProcessSpec& spec) {
  // What qm has said on standard error comes before what the child writes there.
  if (spec.err.kind == Stdio::Kind::Inherit) stderr_flush();
  const std::string name = quote_name(spec.program);
  if (spec.program.empty()) {
    return std::unexpected(ProcessError::from_errno("failed to start a program", ENOENT));
  }
  FdList fds;
  const Stdio* streams[3] = {&spec.in, &spec.out, &spec.err};
  int ours[3] = {-1, -1, -1};
  int theirs[3];
  for (int i = 0; i < 3; ++i) {
    auto fd = child_end(*streams[i], i == 0, ours[i], fds);
    if (!fd) return std::unexpected(fd.error());
    theirs[i] = *fd;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (theirs[i] >= 0) posix_spawn_file_actions_adddup2(&actions, theirs[i], i);
  }
  close_inherited_descriptors(actions);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const sigset_t defaults = signals_to_default();
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.argv0.value_or(spec.program));
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_store = child_environment(spec);
  auto argv = pointers(argv_store);
  auto envp = pointers(env_store);

  // The stop is in place before the child exists, so that no interrupt can come between the
  // two and leave it running; once the stop has run, nothing is started.
  auto watch = std::make_shared<Child::Watch>();
  // Without it (no descriptor left), the owner reads on until the output ends, as it would.
  watch->stopped.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto on_interrupt = std::make_unique<InterruptCleanup>(
      [watch] { return watch->stop(SIGTERM, interrupt_cut_fd()) == 0; }, std::string());
  // Outside our group, the child gets no Ctrl-C from the terminal: only the watcher, which
  // the registration above started, passes one on.
  const bool own_group = spec.own_group && interrupts_watched() && !in_terminal_foreground();
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const bool search = spec.program.find('/') == std::string::npos;
  int rc = EINTR;
  {
    std::lock_guard lock(watch->mutex);
    if (!watch->closed) {
      CoreLimitForChild core_limit(spec.core_files);
      // Looked at last, right before the start.
      pollfd refusal{spec.start_unless_readable, POLLIN, 0};
      if (refusal.fd < 0 || poll_fds(&refusal, 1, 0).value_or(0) == 0) {
        rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(),
                                     envp.data())
                    : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(),
                                    envp.data());
      }
      if (rc == 0) {
        watch->pid = pid;
        watch->group = own_group;
      }
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A missing working directory fails the start with the same codes as a missing
    // program; name it when it is the likelier cause.
    if (spec.cwd && ::access(spec.cwd->c_str(), X_OK) != 0) {
      return std::unexpected(ProcessError::from_errno(
          fmt::format("failed to start {} in {}", name, quote_name(*spec.cwd)), rc));
    }
    return std::unexpected(ProcessError::from_errno("failed to start " + name, rc));
  }
  // Our pipe ends now belong to the child object; the rest close with `fds`.
  for (int fd : ours) fds.release(fd);
  Child child;
  child.pid_ = pid;
  child.name_ = spec.program;
  child.in_fd_ = ours[0];
  child.out_fd_ = ours[1];
  child.err_fd_ = ours[2];
  child.watch_ = std::move(watch);
  child.on_interrupt_ = std::move(on_interrupt);
  return child;
}

std::expected<ProcessOutput, ProcessError> run(const ProcessSpec& spec, std::string_view input) {
  auto child = spawn(spec);
  if (!child) return std::unexpected(child.error());
  return child->communicate(input);
}

// ---------------------------------------------------------------------------------------
// Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      name_(std::move(other.name_)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_buffer_(std::move(other.out_buffer_)),
      status_(std::move(other.status_)),
      watch_(std::move(other.watch_)),
      on_interrupt_(std::move(other.on_interrupt_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    name_ = std::move(other.name_);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    out_buffer_ = std::move(other.out_buffer_);
    status_ = std::move(other.status_);
    watch_ = std::move(other.watch_);
    on_interrupt_ = std::move(other.on_interrupt_);
  }
  return *this;
}

Child::~Child() {
  release();
}

int Child::stopped_fd() const {
  return watch_ ? watch_->stopped.get() : -1;
}

void Child::release() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ > 0 && !status_) (void)wait();
  on_interrupt_.reset();
  watch_.reset();
  pid_ = -1;
}

std::expected<void, ProcessError> Child::write_stdin(std::string_view data) {
  if (in_fd_ < 0) {
    return std::unexpected(ProcessError::from_errno(
        "standard input of " + quote_name(name_) + " is not a pipe", EBADF));
  }
  SigpipeGuard guard;
  auto written = write_all(in_fd_, data);
  if (written) return {};
  return std::unexpected(ProcessError::from_errno("failed to write to " + quote_name(name_),
                                                  written.error().code.value()));
}

void Child::close_stdin() {
  close_fd(in_fd_);
}

std::expected<std::optional<std::string>, ProcessError> Child::read_line() {
  while (true) {
    if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) {
      if (out_buffer_.empty()) return std::nullopt;
      return std::exchange(out_buffer_, {});
    }
    if (const int stopped = stopped_fd(); stopped >= 0) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {stopped, POLLIN, 0}};
      if (auto ready = poll_fds(fds, 2, -1); !ready) {
        return std::unexpected(ProcessError::from_errno("failed to read from " + quote_name(name_),
                                                        ready.error().code.value()));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        close_fd(out_fd_);
        out_buffer_.clear();
        return std::nullopt;
      }
    }
    char buf[4096];
    auto n = read_some(out_fd_, buf, sizeof buf);
    if (!n) {
      return std::unexpected(ProcessError::from_errno("failed to read from " + quote_name(name_),
                                                      n.error().code.value()));
    }
    if (*n == 0) {
      close_fd(out_fd_);
    } else {
      out_buffer_.append(buf, *n);
    }
  }
}

std::expected<ProcessOutput, ProcessError> Child::communicate(std::string_view input) {
  ProcessOutput result;
  result.out = std::exchange(out_buffer_, {});
  if (in_fd_ >= 0) {
    if (input.empty()) {
      close_stdin();
    } else {
      ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    }
  }
  SigpipeGuard guard;
  const int stopped = stopped_fd();
  while (in_fd_ >= 0 || out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd polls[4];
    int count = 0;
    if (in_fd_ >= 0) polls[count++] = {in_fd_, POLLOUT, 0};
    if (out_fd_ >= 0) polls[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) polls[count++] = {err_fd_, POLLIN, 0};
    if (stopped >= 0) polls[count] = {stopped, POLLIN, 0};
    if (auto ready = poll_fds(polls, count + (stopped >= 0 ? 1 : 0), -1); !ready) {
      return std::unexpected(ProcessError::from_errno("failed to wait for " + quote_name(name_),
                                                      ready.error().code.value()));
    }
    if (stopped >= 0 && (polls[count].revents & POLLIN) != 0) {
      close_stdin();
      close_fd(out_fd_);
      close_fd(err_fd_);
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (polls[i].revents == 0) continue;
      if (polls[i].fd == in_fd_) {
        const ssize_t n = ::write(in_fd_, input.data(), input.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno != EPIPE) {
          return std::unexpected(
              ProcessError::from_errno("failed to write to " + quote_name(name_), errno));
        }
        // A child that stops reading early is not an error here; its status tells.
        if (n < 0) input = {};
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) close_stdin();
        continue;
      }
      int& fd = polls[i].fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& sink = &fd == &out_fd_ ? result.out : result.err;
      char buf[16384];
      auto n = read_some(fd, buf, sizeof buf);
      if (!n) {
        return std::unexpected(ProcessError::from_errno("failed to read from " + quote_name(name_),
                                                        n.error().code.value()));
      }
      if (*n == 0) {
        close_fd(fd);
      } else {
        sink.append(buf, *n);
      }
    }
  }
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

std::expected<int, IoError> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return status;
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ProcessError::from_errno("no child to wait for", ECHILD));
  auto failed = [&](int err) {
    return std::unexpected(
        ProcessError::from_errno("failed to wait for " + quote_name(name_), err));
  };
  // Waited for without reaping first, so that the id stays this child's for as long as an
  // interrupt may signal it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return failed(errno);
  }
  int status = 0;
  {
    std::unique_lock<std::mutex> lock;
    if (watch_) lock = std::unique_lock(watch_->mutex);
    // Should we reap the child before an interrupt's stop is done with it, what is left of
    // its group goes now, while its group's id is still in use.
    if (watch_ && watch_->closed && watch_->group) watch_->send(SIGKILL);
    auto reaped = wait_child(pid_);
    if (!reaped) return failed(reaped.error().code.value());
    status = *reaped;
    if (watch_) watch_->reaped = true;
  }
  status_ = ExitStatus::from_wait_status(status);
  // Nothing left to stop: an interrupt from now on does not wait for this object's owner.
  on_interrupt_.reset();
  return *status_;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ProcessError::from_errno("no child to wait for", ECHILD));
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(
        ProcessError::from_errno("failed to wait for " + quote_name(name_), errno));
  }
  if (info.si_pid != pid_) return std::nullopt;
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  return *status;
}

std::expected<void, ProcessError> Child::stop(int signal, int cut_fd) {
  if (pid_ <= 0 || status_) return {};
  if (const int err = watch_->stop(signal, cut_fd); err != 0) {
    return std::unexpected(ProcessError::from_errno("failed to signal " + quote_name(name_), err));
  }
  return {};
}

std::expected<void, ProcessError> Child::kill(int signal) {
  if (pid_ <= 0 || status_) return {};
  std::unique_lock<std::mutex> lock;
  if (watch_) lock = std::unique_lock(watch_->mutex);
  if (watch_ && watch_->reaped) return {};
  if (::kill(watch_ && watch_->group ? -pid_ : pid_, signal) != 0) {
    return std::unexpected(
        ProcessError::from_errno("failed to signal " + quote_name(name_), errno));
  }
  return {};
}

}  // namespace qm::support
