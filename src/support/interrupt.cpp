#include "support/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/fs/fd_io.hpp"
#include "support/term/terminal.hpp"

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

bool ignored_now(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

bool signal_ignored_at_start(int signal_number) {
  // Exec resets caught signals to their default but keeps ignored ones ignored, so at start
  // every disposition is one of the two.
  static const std::array<bool, NSIG> ignored = [] {
    std::array<bool, NSIG> out{};
    for (int sig = 1; sig < NSIG; ++sig) out[sig] = ignored_now(sig);
    return out;
  }();
  return signal_number > 0 && signal_number < NSIG && ignored[signal_number];
}

void note_start_signal_dispositions() {
  (void)signal_ignored_at_start(SIGINT);
}

namespace {

std::atomic<bool> g_quit_stand_in{false};
std::atomic<bool> g_settled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Takes an ending signal once the ending is settled.
void unheard(int) {}

bool is_ending_signal(int sig) {
  return std::ranges::find(kInterruptSignals, sig) != std::end(kInterruptSignals);
}

void end_on_quit(int) {
  ::_exit(128 + SIGQUIT);
}

void set_quit_stand_in() {
  struct sigaction sa {};
  sa.sa_handler = end_on_quit;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGQUIT, &sa, nullptr) == 0) g_quit_stand_in.store(true);
}

}  // namespace

void install_quit_stand_in() {
  if (!signal_ignored_at_start(SIGQUIT)) set_quit_stand_in();
}

bool ends_as_by_default(int signal_number, const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return false;
  return action.sa_handler == SIG_DFL ||
         (signal_number == SIGQUIT && action.sa_handler == end_on_quit);
}

void reinstall_quit_stand_in() {
  struct sigaction now {};
  if (!g_quit_stand_in.load() || ::sigaction(SIGQUIT, nullptr, &now) != 0 ||
      (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)
    return;
  if (g_settled.load()) {
    put_back_disposition(SIGQUIT, now);
  } else {
    set_quit_stand_in();
  }
}

void settle_ending() {
  g_settled.store(true);
  // One signal at a time: those sent to this thread meanwhile wait for the new dispositions.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int sig : kInterruptSignals) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
  // Those caught for a while now (a pipe of ours, an event loop's listener) stay so until they
  // are put back, which keeps them caught from then on.
  for (int sig : kInterruptSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && ends_as_by_default(sig, now))
      put_back_disposition(sig, now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  stderr_interrupted();
}

bool ending_settled() {
  return g_settled.load();
}

struct sigaction put_back_disposition(int signal_number, const struct sigaction& action) {
  struct sigaction chosen = action;
  if (g_settled.load() && is_ending_signal(signal_number) &&
      ends_as_by_default(signal_number, action)) {
    chosen = {};
    chosen.sa_handler = unheard;
    sigemptyset(&chosen.sa_mask);
    chosen.sa_flags = SA_RESTART;
  }
  ::sigaction(signal_number, &chosen, nullptr);
  return chosen;
}

struct SignalPipe::Saved {
  struct One {
    int sig;
    int previous_fd;
    struct sigaction action;
  };
  std::vector<One> signals;
};

SignalPipe::SignalPipe(std::initializer_list<int> signals)
    : SignalPipe(std::span<const int>(signals.begin(), signals.size())) {}

SignalPipe::SignalPipe(std::span<const int> signals) : saved_(std::make_unique<Saved>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_.reset(fds[0]);
  write_end_.reset(fds[1]);
  for (int sig : signals) {
    if (signal_ignored_at_start(sig) || ignored_now(sig)) continue;
    Saved::One one{sig, g_signal_fd[sig].exchange(write_end_.get() + 1), {}};
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // One handler at a time on a thread, so that the bytes are in the order of delivery; a
    // nested one would write a later signal first.
    sigemptyset(&sa.sa_mask);
    for (int other : signals) sigaddset(&sa.sa_mask, other);
    for (int other : kInterruptSignals) sigaddset(&sa.sa_mask, other);
    if (::sigaction(sig, &sa, &one.action) != 0) {
      g_signal_fd[sig].store(one.previous_fd);
      continue;
    }
    saved_->signals.push_back(one);
  }
}

void SignalPipe::restore() {
  for (auto it = saved_->signals.rbegin(); it != saved_->signals.rend(); ++it) {
    put_back_disposition(it->sig, it->action);
    g_signal_fd[it->sig].store(it->previous_fd);
  }
  saved_->signals.clear();
}

bool SignalPipe::deliver(int signal_number) {
  const auto byte = static_cast<unsigned char>(signal_number);
  return write_end_.valid() && ::write(write_end_.get(), &byte, 1) == 1;
}

SignalPipe::~SignalPipe() {
  restore();
}

namespace {

// How many clean-ups the calling thread is running (one run through `run_now` included).
thread_local int t_cleanups_running = 0;

}  // namespace

// How long an interrupt's ending waits for a failure line that its owner is saying. Saying it
// only queues it, so an owner still under way after this is stuck, not slow: a busy machine can
// hold a thread back for a second or more.
constexpr auto kSayingWait = std::chrono::seconds(5);

struct InterruptCleanup::Entry {
  std::function<bool()> run;
  Kind kind = Kind::Local;
  std::mutex line_mutex;  // guards failure_line, which may change during a run, and line_said
  std::condition_variable line_changed;
  std::string failure_line;
  // Who says failure_line: nobody yet, the owner (under way, or done), or an interrupt's ending.
  enum class Said { Not, ByOwner, OwnerDone, ByEnding };
  Said line_said = Said::Not;
  std::uint64_t order = 0;  // registration order; an interrupt runs the latest first
  std::mutex mutex;         // held while the clean-up runs
  // Dropped: unregistered before it ran; its owner took care of what it was for.
  enum class State { Pending, Succeeded, Failed, Dropped };
  std::atomic<State> state{State::Pending};
  bool taken = false;  // under the registry's mutex: an interrupt has taken it up

  bool run_once() {
    std::lock_guard lock(mutex);
    if (state.load() == State::Pending) {
      ++t_cleanups_running;
      const bool ok = run();
      --t_cleanups_running;
      state.store(ok ? State::Succeeded : State::Failed);
    }
    return state.load() == State::Succeeded;
  }

  void drop() {
    std::lock_guard lock(mutex);
    if (state.load() == State::Pending) state.store(State::Dropped);
  }

  // The line an interrupt's ending says for this clean-up, empty for none: one that never ran or
  // was cut short while it ran (Pending), or failed, and whose owner has not said the line.
  std::string take_line(std::chrono::steady_clock::time_point until) {
    const State s = state.load();
    if (s != State::Pending && s != State::Failed) return {};
    std::unique_lock lock(line_mutex);
    line_changed.wait_until(lock, until, [&] { return line_said != Said::ByOwner; });
    // An owner still under way past the wait is stuck: the line is said here too, rather than
    // perhaps not at all.
    if (line_said == Said::OwnerDone) return {};
    line_said = Said::ByEnding;
    return failure_line;
  }
};

namespace {

[[noreturn]] void halt() {
  // The watcher ends the process; signals that reach this thread meanwhile only feed its pipe.
  for (;;) ::pause();
}

// Set on the threads that run an interrupt's clean-ups, which must never halt.
thread_local bool t_cleanup_thread = false;

// The registered clean-ups, and while there are any, the caught signals and their watcher.
class Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry();  // never destroyed: the watcher may outlive main
    return *registry;
  }

  void add(std::shared_ptr<InterruptCleanup::Entry> entry) {
    std::unique_lock lock(mutex_);
    if (closed_ && !t_cleanup_thread) {
      // The last clean-up has been taken up and the process ends in a moment: what this
      // thread would set up now could never be undone.
      lock.unlock();
      halt();
    }
    entry->order = next_order_++;
    entries_.emplace(entry->order, std::move(entry));
    // An interrupt under way takes up what is registered meanwhile with the rest.
    if (!pipe_ && !interrupted_) start();
  }

  void remove(InterruptCleanup::Entry* entry) {
    std::unique_lock lock(mutex_);
    entries_.erase(entry->order);
    // Once an interrupt is under way, or its signal has come, the signals stay caught until
    // the process ends, so that a later one cannot end it with its own status.
    if (!entries_.empty() || !pipe_ || under_way()) return;
    // Everything of this round is taken over here, so that another thread may start the
    // next one meanwhile; the dispositions come back at once, before that round installs
    // its own.
    auto pipe = std::move(pipe_);
    pipe->restore();
    auto watcher = std::move(watcher_);
    UniqueFd stop_read = std::move(stop_read_);
    UniqueFd stop_write = std::move(stop_write_);
    lock.unlock();
    // The stop byte (0) ends the watcher unless an interrupt got there first, which then
    // ends the process while this thread waits. The watcher polls the read end and takes the
    // lock on a signal, so the pipe is closed here, after the join and outside the lock.
    if (stop_write.valid()) {
      const unsigned char byte = 0;
      [[maybe_unused]] auto n = ::write(stop_write.get(), &byte, 1);
    }
    if (watcher.joinable()) watcher.join();
    stop_read.reset();
    stop_write.reset();
    // A signal whose handler ran as the dispositions came back reached only the pipe;
    // sent again, it meets the disposition it now has.
    unsigned char sig = 0;
    while (pipe->fd() >= 0 && ::read(pipe->fd(), &sig, 1) == 1) {
      if (sig != 0) ::kill(::getpid(), sig);
    }
  }

  bool interrupted() {
    std::lock_guard lock(mutex_);
    return under_way();
  }

  bool deliver(int sig) {
    std::lock_guard lock(mutex_);
    return pipe_ && pipe_->deliver(sig);
  }

  bool watched() {
    std::lock_guard lock(mutex_);
    return pipe_ != nullptr;
  }

  int cut_fd() {
    std::lock_guard lock(mutex_);
    return cut_read_.get();
  }

  // Registers a deferral, or false when an interrupt is under way already.
  bool defer(std::uint64_t& id, std::string line) {
    std::lock_guard lock(mutex_);
    if (under_way()) return false;
    id = next_order_++;
    deferrals_.emplace(id, Deferral{std::move(line), false});
    return true;
  }

  // Ends a deferral; true when an interrupt came meanwhile, one whose signal the watcher has
  // not taken up yet included. Its line, not said yet, is then the watcher's to say: the
  // watcher ends the process, and so says it before it does, whichever comes first.
  bool end_deferral(std::uint64_t id) {
    bool was_interrupted = false;
    {
      std::lock_guard lock(mutex_);
      auto it = deferrals_.find(id);
      was_interrupted = under_way();
      if (it != deferrals_.end()) {
        if (was_interrupted && !it->second.announced) owed_ += it->second.line + "\n";
        deferrals_.erase(it);
      }
    }
    deferrals_over_.notify_all();
    return was_interrupted;
  }

 private:
  // Under `mutex_`. Without a thread for the watcher the signals keep their dispositions: the
  // command runs as if nothing were registered, rather than not at all.
  void start() {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    UniqueFd stop_read(stop[0]), stop_write(stop[1]);
    auto pipe = std::make_unique<SignalPipe>(std::span<const int>(kInterruptSignals));
    if (pipe->fd() < 0) return;
    try {
      watcher_ = std::thread(
          [this, signals = pipe->fd(), stop = stop_read.get()] { watch(signals, stop); });
    } catch (const std::system_error&) {
      pipe->restore();
      return;
    }
    pipe_ = std::move(pipe);
    stop_read_ = std::move(stop_read);
    stop_write_ = std::move(stop_write);
  }

  // Under `mutex_`: the watcher has begun, or a signal is delivered that it has not taken up
  // yet (it takes the signal up under the mutex, so that one of the two is always seen).
  bool under_way() {
    if (interrupted_) return true;
    // What comes once the ending is settled is no interrupt (see `watch`).
    if (ending_settled()) return false;
    pollfd pending{pipe_ ? pipe_->fd() : -1, POLLIN, 0};
    if (pending.fd < 0) return false;
    // A signal that cuts the look short was delivered just now: looked at again, it shows.
    int n = 0;
    while ((n = ::poll(&pending, 1, 0)) < 0 && errno == EINTR) {
    }
    return n > 0 && (pending.revents & POLLIN) != 0;
  }

  // The next clean-up to run, the latest registered first; none once all are taken up (the
  // network ones are passed over once cut).
  std::shared_ptr<InterruptCleanup::Entry> next_locked() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      auto& e = it->second;
      if (!e->taken && !(cut_ && e->kind == InterruptCleanup::Kind::Network)) return e;
    }
    return nullptr;
  }

  std::shared_ptr<InterruptCleanup::Entry> take_next() {
    std::lock_guard lock(mutex_);
    auto e = next_locked();
    if (e) {
      e->taken = true;
      taken_.push_back(e);
    }
    return e;
  }

  void run_all() {
    while (auto e = take_next()) e->run_once();
  }

  // Runs what is left and waits for the local clean-ups taken up elsewhere; true, with the
  // registry closed, when nothing was registered meanwhile.
  bool finished() {
    run_all();
    std::vector<std::shared_ptr<InterruptCleanup::Entry>> taken;
    {
      std::lock_guard lock(mutex_);
      taken = taken_;
    }
    for (auto& e : taken) {
      if (e->kind == InterruptCleanup::Kind::Local) e->run_once();
    }
    std::lock_guard lock(mutex_);
    if (next_locked()) return false;
    closed_ = true;
    return true;
  }

  void cut() {
    {
      std::lock_guard lock(mutex_);
      cut_ = true;
    }
    if (cut_write_.valid()) {
      const unsigned char byte = 1;
      [[maybe_unused]] auto n = ::write(cut_write_.get(), &byte, 1);
    }
  }

  void watch(int signals, int stop) {
    t_cleanup_thread = true;
    std::string deferred;
    int sig = 0;
    while (sig == 0) {
      pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
      const auto n = poll_fds(fds, 2, -1);
      if (!n || *n == 0 || (fds[0].revents & POLLIN) == 0) return;
      std::lock_guard lock(mutex_);
      if (unsigned char byte = 0; ::read(signals, &byte, 1) == 1) sig = byte;
      // A command that settled its ending took its signal itself: later ones go unheard.
      if (sig != 0 && ending_settled()) sig = 0;
      if (sig == 0) continue;
      interrupted_ = true;
      if (int cut[2]; ::pipe2(cut, O_CLOEXEC) == 0) {
        cut_read_.reset(cut[0]);
        cut_write_.reset(cut[1]);
      }
      deferred = std::exchange(owed_, {});
      for (auto& [id, deferral] : deferrals_) {
        deferred += deferral.line + "\n";
        deferral.announced = true;
      }
    }
    // From now on no thread waits for standard error, which a terminal nobody reads would
    // hold up: a thread that holds what a clean-up needs must not wait there.
    stderr_interrupted();
    // Said at once: the end may now take longer than the user expects of an interrupt.
    stderr_write_urgent(deferred);
    // The runner shares the read end, so that its byte never meets a pipe without a reader
    // (SIGPIPE) when the wait below gave up first: whichever of the two finishes last closes it.
    auto done_read = std::make_shared<UniqueFd>();
    UniqueFd done_write;
    if (int done[2]; ::pipe2(done, O_CLOEXEC) == 0) {
      done_read->reset(done[0]);
      done_write.reset(done[1]);
    }
    bool running = false;
    try {
      std::thread([this, done_read, done_write = std::move(done_write)] {
        t_cleanup_thread = true;
        run_all();
        const unsigned char byte = 1;
        [[maybe_unused]] auto n = ::write(done_write.get(), &byte, 1);
      }).detach();
      running = true;
    } catch (const std::system_error&) {
      // Without a thread for them the clean-ups run here, each to its end.
    }
    // Waits for the clean-ups, a further signal or the time limit, whichever comes first; the
    // latter two cut the network clean-ups short.
    if (running && wait_for_runner(signals, done_read->get())) cut();
    // What is left, or was registered meanwhile, until nothing is: the local clean-ups the
    // runner is still busy with are waited for (each runs under its own lock).
    while (!finished()) {
    }
    // Work that must not be cut short is waited for, beyond the limit and any later signal.
    {
      std::unique_lock lock(mutex_);
      deferrals_over_.wait(lock, [&] { return deferrals_.empty(); });
    }
    done_read.reset();
    std::string lines;
    std::vector<std::shared_ptr<InterruptCleanup::Entry>> failed;
    {
      std::lock_guard lock(mutex_);
      // Work that ended after the signal came says it was being finished.
      lines = std::exchange(owed_, {});
      // The latest first, as they were run; those never taken up are network ones, cut.
      failed = taken_;
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->second->taken) failed.push_back(it->second);
      }
    }
    // Outside the lock: an owner saying its line may need it (a spinner it clears unregisters).
    const auto until = std::chrono::steady_clock::now() + kSayingWait;
    for (auto& e : failed) {
      if (auto line = e->take_line(until); !line.empty()) lines += line + "\n";
    }
    // After what waits for standard error, within a few seconds however the terminal stalls:
    // the process ends either way.
    stderr_end(lines);
    ::_exit(128 + sig);
  }

  // True when a further signal or the time limit came before the runner was done.
  static bool wait_for_runner(int signals, int done) {
    const auto deadline = std::chrono::steady_clock::now() + kInterruptCleanupLimit;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd fds[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
      const int n = ::poll(fds, done >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;
      if (n == 0) continue;
      if (fds[0].revents & POLLIN) return true;
      if (fds[1].revents != 0) return false;
    }
  }

  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<InterruptCleanup::Entry>> entries_;
  std::uint64_t next_order_ = 0;
  bool interrupted_ = false;  // a watcher has begun the clean-ups
  bool cut_ = false;          // a further signal or the time limit came: network ones no more
  bool closed_ = false;       // the last clean-up is taken up: the process ends
  std::vector<std::shared_ptr<InterruptCleanup::Entry>> taken_;  // in the order they were taken
  UniqueFd cut_read_;
  UniqueFd cut_write_;
  struct Deferral {
    std::string line;
    bool announced = false;  // its line is written
  };
  std::map<std::uint64_t, Deferral> deferrals_;
  std::string owed_;  // lines of deferrals that ended unannounced after a signal came
  std::condition_variable deferrals_over_;
  std::unique_ptr<SignalPipe> pipe_;
  std::thread watcher_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
};

}  // namespace

InterruptCleanup::InterruptCleanup(std::function<bool()> run, std::string failure_line, Kind kind)
    : entry_(std::make_shared<Entry>()) {
  entry_->run = std::move(run);
  entry_->failure_line = std::move(failure_line);
  entry_->kind = kind;
  Registry::get().add(entry_);
}

InterruptCleanup::~InterruptCleanup() {
  Registry::get().remove(entry_.get());
  // An interrupt may have taken the entry before it was unregistered; what the clean-up
  // refers to may be gone once this returns, so it must not run later.
  entry_->drop();
}

bool InterruptCleanup::run_now() {
  return entry_->run_once();
}

void InterruptCleanup::set_failure_line(std::string failure_line) {
  std::lock_guard lock(entry_->line_mutex);
  entry_->failure_line = std::move(failure_line);
}

bool InterruptCleanup::say_failure_line(const std::function<void(const std::string&)>& say) {
  std::string line;
  {
    std::lock_guard lock(entry_->line_mutex);
    if (entry_->line_said != Entry::Said::Not || entry_->failure_line.empty()) return false;
    entry_->line_said = Entry::Said::ByOwner;
    line = entry_->failure_line;
  }
  say(line);
  {
    std::lock_guard lock(entry_->line_mutex);
    entry_->line_said = Entry::Said::OwnerDone;
  }
  entry_->line_changed.notify_all();
  return true;
}

bool interrupts_watched() {
  return Registry::get().watched();
}

bool interrupt_with(int signal_number) {
  return Registry::get().deliver(signal_number);
}

bool interrupt_under_way() {
  return Registry::get().interrupted();
}

bool new_requests_refused() {
  return !t_cleanup_thread && t_cleanups_running == 0 && interrupt_under_way();
}

int interrupt_cut_fd() {
  return Registry::get().cut_fd();
}

void halt_if_interrupted() {
  if (interrupt_under_way()) halt();
}

InterruptDeferral::InterruptDeferral(std::string line) {
  if (!Registry::get().defer(id_, std::move(line))) halt();
}

InterruptDeferral::~InterruptDeferral() {
  if (Registry::get().end_deferral(id_)) halt();
}

struct InterruptRemovedPath::State {
  std::filesystem::path path;
  Kind kind = Kind::File;
  std::mutex mutex;  // orders the creation and keeping against an interrupt's removal
  bool created = false;
  bool kept = false;
  bool closed = false;  // an interrupt's removal ran: nothing more is made

  // True when nothing of ours remains at the path.
  bool remove_locked() {
    if (!created || kept) return true;
    if (kind == Kind::File) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    } else {
      // The owner may still be adding entries on another thread; a few rounds catch them.
      std::error_code ec;
      for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(path, ec);
        if (!ec) break;
      }
      if (ec) return false;
    }
    created = false;
    return true;
  }
};

InterruptRemovedPath::InterruptRemovedPath(std::filesystem::path path, Kind kind,
                                           std::string failure_line)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->kind = kind;
  cleanup_ = std::make_unique<InterruptCleanup>(
      [state = state_] {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        return state->remove_locked();
      },
      std::move(failure_line));
}

InterruptRemovedPath::~InterruptRemovedPath() {
  {
    std::lock_guard lock(state_->mutex);
    state_->remove_locked();
    state_->closed = true;
  }
  cleanup_.reset();
}

const std::filesystem::path& InterruptRemovedPath::path() const {
  return state_->path;
}

int InterruptRemovedPath::create(const std::function<int()>& make) {
  int result = -1;
  int error = EINTR;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      result = make();
      error = errno;
      if (result >= 0) state_->created = true;
    }
  }
  errno = error;
  return result;
}

bool InterruptRemovedPath::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

bool InterruptRemovedPath::keep(const std::function<bool()>& step) {
  bool kept = false;
  int error = EINTR;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->kept) return true;
    if (!state_->closed) {
      kept = !step || step();
      error = errno;
      state_->kept = kept;
    }
  }
  if (!kept) errno = error;
  return kept;
}

bool InterruptRemovedPath::remove_now() {
  std::lock_guard lock(state_->mutex);
  return state_->remove_locked();
}

}  // namespace qm::support
