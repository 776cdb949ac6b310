#include "support/term/raw_terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "support/interrupt.hpp"

namespace qm::support {

namespace {

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// Read by the signal handler: `signal_saved` is written before `signal_fd` publishes it.
termios signal_saved{};
std::atomic<int> signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex signal_mutex;
struct sigaction replaced[std::size(kEndingSignals)];
bool installed[std::size(kEndingSignals)] = {};

// Only async-signal-safe calls: tcsetattr, sigaction (put_back_disposition), raise, and the
// stand-in's _exit.
void restore_then_end(int signo) {
  const int saved_errno = errno;
  const int fd = signal_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &signal_saved);
  // What arming replaced: the default, or the entry's stand-in for SIGQUIT's.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signo) fallback = replaced[i];
  }
  // Unheard instead once the ending is settled: the signal, delivered again, then does nothing.
  fallback = put_back_disposition(signo, fallback);
  // The stand-in ends the process here; the default action comes with the signal delivered
  // again, blocked while this handler runs, as soon as the handler returns.
  if ((fallback.sa_flags & SA_SIGINFO) == 0 && fallback.sa_handler != SIG_DFL &&
      fallback.sa_handler != SIG_IGN)
    fallback.sa_handler(signo);
  ::raise(signo);
  errno = saved_errno;
}

std::mutex state_mutex;
bool active = false;
int saved_fd = -1;
bool close_fd = false;
termios saved{};

void restore_at_exit() {
  restore_raw_terminal();
}

}  // namespace

void arm_terminal_restore_on_signal(int fd, const termios& saved) {
  std::lock_guard lock(signal_mutex);
  signal_fd.store(-1);
  signal_saved = saved;
  signal_fd.store(fd);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (installed[i]) continue;
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    if (!ends_as_by_default(kEndingSignals[i], current)) continue;
    struct sigaction ours {};
    ours.sa_handler = restore_then_end;
    sigemptyset(&ours.sa_mask);
    for (int other : kEndingSignals) sigaddset(&ours.sa_mask, other);
    installed[i] = ::sigaction(kEndingSignals[i], &ours, &replaced[i]) == 0;
  }
}

void disarm_terminal_restore_on_signal() {
  std::lock_guard lock(signal_mutex);
  signal_fd.store(-1);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (!installed[i]) continue;
    installed[i] = false;
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == restore_then_end)
      put_back_disposition(kEndingSignals[i], replaced[i]);
  }
}

std::expected<void, IoError> enter_raw_terminal() {
  std::lock_guard lock(state_mutex);
  if (active) return {};
  int fd = STDIN_FILENO;
  bool opened = false;
  if (!::isatty(fd)) {
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last());
    opened = true;
  }
  termios current{};
  if (::tcgetattr(fd, &current) != 0) {
    auto err = IoError::last();
    if (opened) ::close(fd);
    return std::unexpected(err);
  }
  termios raw = current;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Armed first, so that no moment in raw mode is left uncovered.
  arm_terminal_restore_on_signal(fd, current);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    auto err = IoError::last();
    disarm_terminal_restore_on_signal();
    if (opened) ::close(fd);
    return std::unexpected(err);
  }
  static std::once_flag hook;
  std::call_once(hook, [] { std::atexit(restore_at_exit); });
  saved = current;
  saved_fd = fd;
  close_fd = opened;
  active = true;
  return {};
}

bool restore_raw_terminal(bool drop_output) {
  std::lock_guard lock(state_mutex);
  if (!active) return false;
  if (drop_output) ::tcflush(saved_fd, TCOFLUSH);
  ::tcsetattr(saved_fd, TCSANOW, &saved);
  disarm_terminal_restore_on_signal();
  if (close_fd) ::close(saved_fd);
  active = false;
  saved_fd = -1;
  return true;
}

bool raw_terminal_active() {
  std::lock_guard lock(state_mutex);
  return active;
}

}  // namespace qm::support
