#include "support/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fs/fd_io.hpp"

namespace qm::support {

namespace {

// Per signal, the write end of the pipe its deliveries go to, plus one (0: none), so that
// the zero-initialised table means no pipe.
std::atomic<int> g_signal_fd[NSIG];

void on_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_fd[sig].load() - 1;
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalPipe::Saved {
  struct One {
    int sig;
    int previous_fd;
    struct sigaction action;
  };
  std::vector<One> signals;
};

SignalPipe::SignalPipe(std::initializer_list<int> signals) : saved_(std::make_unique<Saved>()) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  for (int sig : signals) {
    Saved::One one{sig, g_signal_fd[sig].exchange(fds_[1] + 1), {}};
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, &one.action) != 0) {
      g_signal_fd[sig].store(one.previous_fd);
      continue;
    }
    saved_->signals.push_back(one);
  }
}

SignalPipe::~SignalPipe() {
  for (auto it = saved_->signals.rbegin(); it != saved_->signals.rend(); ++it) {
    ::sigaction(it->sig, &it->action, nullptr);
    g_signal_fd[it->sig].store(it->previous_fd);
  }
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

struct InterruptCleanup::Entry {
  std::function<bool()> run;
  std::string failure_line;
  std::mutex mutex;  // held while the clean-up runs
  enum class State { Pending, Succeeded, Failed };
  std::atomic<State> state{State::Pending};

  bool run_once() {
    std::lock_guard lock(mutex);
    if (state.load() == State::Pending) state.store(run() ? State::Succeeded : State::Failed);
    return state.load() == State::Succeeded;
  }
};

namespace {

// The registered clean-ups, and while there are any, the caught signals and their watcher.
class Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry();  // never destroyed: the watcher may outlive main
    return *registry;
  }

  void add(std::shared_ptr<InterruptCleanup::Entry> entry) {
    std::lock_guard lock(mutex_);
    entries_.emplace(entry.get(), std::move(entry));
    if (entries_.size() == 1) start();
  }

  void remove(InterruptCleanup::Entry* entry) {
    std::unique_lock lock(mutex_);
    entries_.erase(entry);
    if (!entries_.empty()) return;
    auto pipe = std::move(pipe_);
    auto watcher = std::move(watcher_);
    lock.unlock();
    // The stop byte (0) ends the watcher unless an interrupt got there first, which then
    // ends the process while this thread waits.
    if (stop_[1] >= 0) {
      const unsigned char stop = 0;
      [[maybe_unused]] auto n = ::write(stop_[1], &stop, 1);
    }
    if (watcher.joinable()) watcher.join();
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
    stop_[0] = stop_[1] = -1;
  }

 private:
  void start() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    pipe_ = std::make_unique<SignalPipe>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
    if (pipe_->fd() < 0) return;
    watcher_ =
        std::thread([this, signals = pipe_->fd(), stop = stop_[0]] { watch(signals, stop); });
  }

  static int next_signal(int signals, int stop, int timeout_ms) {
    for (;;) {
      pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
      const auto n = poll_fds(fds, stop >= 0 ? 2 : 1, timeout_ms);
      if (!n || *n == 0) return -1;
      if (fds[0].revents & POLLIN) {
        unsigned char sig = 0;
        if (::read(signals, &sig, 1) == 1) return sig;
        continue;
      }
      return 0;
    }
  }

  void watch(int signals, int stop) {
    const int sig = next_signal(signals, stop, -1);
    if (sig <= 0) return;
    std::vector<std::shared_ptr<InterruptCleanup::Entry>> entries;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, e] : entries_) entries.push_back(e);
    }
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) done[0] = done[1] = -1;
    std::thread([entries, done_fd = done[1]] {
      for (auto& e : entries) e->run_once();
      const unsigned char byte = 1;
      [[maybe_unused]] auto n = ::write(done_fd, &byte, 1);
    }).detach();
    // Waits for the clean-ups, a second signal or the time limit, whichever comes first.
    next_signal(signals, done[0],
                static_cast<int>(std::chrono::milliseconds(kInterruptCleanupLimit).count()));
    std::string lines;
    for (auto& e : entries) {
      if (e->state.load() != InterruptCleanup::Entry::State::Succeeded && !e->failure_line.empty())
        lines += e->failure_line + "\n";
    }
    // Nothing more can be done should standard error fail: the process ends either way.
    (void)write_all(STDERR_FILENO, lines);
    ::_exit(128 + sig);
  }

  std::mutex mutex_;
  std::map<InterruptCleanup::Entry*, std::shared_ptr<InterruptCleanup::Entry>> entries_;
  std::unique_ptr<SignalPipe> pipe_;
  std::thread watcher_;
  int stop_[2] = {-1, -1};
};

}  // namespace

InterruptCleanup::InterruptCleanup(std::function<bool()> run, std::string failure_line)
    : entry_(std::make_shared<Entry>()) {
  entry_->run = std::move(run);
  entry_->failure_line = std::move(failure_line);
  Registry::get().add(entry_);
}

InterruptCleanup::~InterruptCleanup() {
  Registry::get().remove(entry_.get());
}

bool InterruptCleanup::run_now() {
  return entry_->run_once();
}

}  // namespace qm::support
