/*
 * Keeps one process-wide record of a terminal's earlier attributes, guarded by a mutex, and
 * switches that terminal to raw mode and back. Entering fills the record only after the switch has
 * succeeded. Restoring writes it back and clears the flag, so a further restore, including the one
 * at process exit, does nothing.
 */
#include "support/raw_terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace qm::support {

namespace {

std::mutex state_mutex;
bool active = false;
int saved_fd = -1;
bool close_fd = false;
termios saved{};

void restore_at_exit() {
  restore_raw_terminal();
}

}  // namespace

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
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    auto err = IoError::last();
    if (opened) ::close(fd);
    return std::unexpected(err);
  }
  static std::once_flag hook;
  // Registered once, however often raw mode is entered and left again.
  std::call_once(hook, [] { std::atexit(restore_at_exit); });
  saved = current;
  saved_fd = fd;
  // Set only for a /dev/tty opened here, so restoring leaves standard input open.
  close_fd = opened;
  active = true;
  return {};
}

bool restore_raw_terminal() {
  std::lock_guard lock(state_mutex);
  if (!active) return false;
  ::tcsetattr(saved_fd, TCSANOW, &saved);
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
