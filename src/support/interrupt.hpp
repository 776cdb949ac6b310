#pragma once

// What happens to SIGINT, SIGTERM and SIGHUP while a command has something to undo (a
// half-written download, a sandbox created for its own use). The signals are caught by a
// handler that only writes to a pipe; a watcher thread reads the pipe, runs every registered
// clean-up once, bounded by kInterruptCleanupLimit, writes the line of each clean-up that
// failed or did not finish to standard error and ends the process with 128 + the signal
// number. A second signal during the clean-up ends the process at once, with those lines.
// Blocked transfers and waits need no checks of their own: the process ends around them.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace qm::support {

inline constexpr std::chrono::seconds kInterruptCleanupLimit{10};

// While alive, the given signals are caught and each delivery makes `fd()` readable (one
// byte per delivery: the signal number). The previous dispositions come back on destruction.
class SignalPipe {
 public:
  explicit SignalPipe(std::initializer_list<int> signals);
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  ~SignalPipe();

  // -1 when the pipe could not be made (the signals then keep their dispositions).
  int fd() const { return fds_[0]; }

 private:
  struct Saved;
  int fds_[2] = {-1, -1};
  std::unique_ptr<Saved> saved_;
};

// One clean-up, registered for its lifetime. It runs at most once: on an interrupt (on the
// watcher's side) or through `run_now` (on the caller's), whichever comes first.
class InterruptCleanup {
 public:
  // `run` returns true when it succeeded; `failure_line` (without a line end) is written when
  // it fails, does not finish in time or is cut short; an empty one writes nothing.
  InterruptCleanup(std::function<bool()> run, std::string failure_line);
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  // Unregisters. Should an interrupt be running the clean-up, the process ends meanwhile.
  ~InterruptCleanup();

  // Runs the clean-up here unless it ran already; its result (or that of the earlier run).
  bool run_now();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace qm::support
