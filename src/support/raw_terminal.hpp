#pragma once

// Raw mode for an interactive remote session, with the terminal's attributes saved
// process-wide so that every way out can put them back: the session's own end, a guard
// object on error paths and exceptions, and a hook at process exit.

#include <expected>

#include "support/error.hpp"

namespace qm::support {

// Switches standard input (or, when it is no terminal, /dev/tty) to the settings of
// cfmakeraw, saving the current ones. Nothing changes when raw mode is already on. On
// failure the terminal is left as it was.
std::expected<void, IoError> enter_raw_terminal();

// Writes the saved attributes back, once; true when there was something to restore.
bool restore_raw_terminal();

bool raw_terminal_active();

// Restores the terminal when it goes out of scope.
struct RawTerminalGuard {
  RawTerminalGuard() = default;
  RawTerminalGuard(const RawTerminalGuard&) = delete;
  RawTerminalGuard& operator=(const RawTerminalGuard&) = delete;
  ~RawTerminalGuard() { restore_raw_terminal(); }
};

}  // namespace qm::support
