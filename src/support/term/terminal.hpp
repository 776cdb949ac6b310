#pragma once

// Terminal facts and the shared standard-error channel. Every write to standard error
// that may meet a redrawn line (spinners, count-downs, prompts, warnings) goes through
// `stderr_write` or a `StderrGuard`, which share one process-wide lock, so that a ticker
// thread never splits another thread's line.

#include <termios.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/error.hpp"

namespace qm::support {

bool is_terminal(int fd);
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

struct TerminalSize {
  unsigned columns = 0;
  unsigned rows = 0;
};

// The window size of the first of standard error, standard output and standard input
// that is a terminal; else what `tput cols` and `tput lines` report; else nothing.
std::optional<TerminalSize> terminal_size();
// Columns of the terminal, or `fallback` when unknown.
unsigned terminal_width(unsigned fallback = 80);

// Writes the whole text to standard error (unbuffered) under the shared lock.
void stderr_write(std::string_view text);

// Holds the shared standard-error lock for a sequence of writes that must stay together.
// The lock is recursive, so `stderr_write` may be called while a guard is held.
class StderrGuard {
 public:
  StderrGuard();
  // Takes the lock only when it is free; see `owns_lock`.
  explicit StderrGuard(std::try_to_lock_t);
  bool owns_lock() const { return lock_.owns_lock(); }
  void write(std::string_view text) { stderr_write(text); }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Where line output goes; standard error by default, a capture in tests.
using TextSink = std::function<void(std::string_view)>;
TextSink stderr_sink();

// Carriage return and "erase the whole line".
inline constexpr std::string_view kClearLine = "\r\x1b[2K";

// A line that the next transient line replaces: on a terminal the clearing prefix and the
// text without a line break; otherwise the text and a line break.
void write_transient_line(std::string_view text, bool on_terminal, const TextSink& out);
void write_transient_line(std::string_view text, bool on_terminal);
// A line that ends a run of transient lines: on a terminal the clearing prefix, the text
// and a line break; otherwise the text and a line break.
void write_status_line(std::string_view text, bool on_terminal, const TextSink& out);
void write_status_line(std::string_view text, bool on_terminal);

// "second" for 1, "seconds" otherwise.
std::string_view seconds_unit(long n);

// Counts down from `from` to 1: writes the transient line `text(n)` and sleeps one second
// on `clock` for each n. With `clear_at_end`, on a terminal the last line is erased
// afterwards (off a terminal there is nothing to erase).
void countdown(int from, const std::function<std::string(int)>& text, bool on_terminal,
               Clock& clock, bool clear_at_end, const TextSink& out);

// Puts a terminal into raw mode until destroyed (or `restore` is called).
class RawMode {
 public:
  enum class Kind {
    // Keys arrive one at a time, unechoed, with Ctrl-C as a byte; output processing stays
    // on, so "\n" still returns the carriage. For prompts.
    Keys,
    // Everything off, as a remote terminal session needs.
    Full,
  };

  [[nodiscard]] static std::expected<RawMode, IoError> enter(int fd, Kind kind);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();
  void restore();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

}  // namespace qm::support
