#pragma once

// Raw mode for an interactive remote session, with the terminal's attributes saved
// process-wide so that every way out can put them back: the session's own end, a guard
// object on error paths and exceptions, and a hook at process exit.

#include <termios.h>

#include <expected>

#include "support/error.hpp"

namespace qm::support {

// Until disarmed, SIGHUP, SIGINT, SIGTERM and SIGQUIT first write `saved` back to `fd` and
// then end the process as the signal does by default, so a prompt or session killed from outside
// never leaves the terminal without echo and line editing. Only signals whose disposition
// is the default are caught: a program that handles one itself still gets it. One
// terminal at a time; arming again replaces the one remembered.
void arm_terminal_restore_on_signal(int fd, const termios& saved);
// Puts the dispositions back that arming replaced, unless someone has replaced them since.
void disarm_terminal_restore_on_signal();

// Switches standard input (or, when it is no terminal, /dev/tty) to the settings of
// cfmakeraw, saving the current ones. Nothing changes when raw mode is already on. On
// failure the terminal is left as it was.
[[nodiscard]] std::expected<void, IoError> enter_raw_terminal();

// Writes the saved attributes back at once, without waiting for output to drain; true when
// there was something to restore. With `drop_output`, output that the terminal has not taken
// yet is discarded first: on a terminal nobody reads it would hold back every later write.
bool restore_raw_terminal(bool drop_output = false);

bool raw_terminal_active();

// Restores the terminal when it goes out of scope.
struct RawTerminalGuard {
  RawTerminalGuard() = default;
  RawTerminalGuard(const RawTerminalGuard&) = delete;
  RawTerminalGuard& operator=(const RawTerminalGuard&) = delete;
  ~RawTerminalGuard() { restore_raw_terminal(); }
};

}  // namespace qm::support
