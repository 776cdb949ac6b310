#pragma once

// Terminal facts and the one standard-error channel. What qm writes to standard error
// (spinners, progress bars, prompts, warnings, the lines of an interrupt, the error report)
// goes through `stderr_write` and its kin, which queue it for one writer thread
// (terminal_writer.hpp) in the order of the calls. No thread then waits inside a write to a
// terminal while it holds something that another one needs, and an ending signal never waits
// for a terminal that nobody reads.
//
// Three writes go to the descriptor itself instead. A session cut short ends its line only
// when standard error takes the byte at once (cli/commands/sbx/session/terminal_session.cpp):
// queued, that line break would hold back the ending, which waits for what is queued however
// slowly a pipe takes it. The out-of-memory line of a failure on another thread (cli/entry.cpp)
// has no memory left to be queued with, and the process ends next. A fatal failure before the
// entry sets its reporter writes a bare line (support/fatal.cpp). The programs qm starts write
// to the stream themselves.

#include <termios.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// Queues the whole text for standard error, after everything queued before. Waits while much
// is queued already and the terminal has not taken it (never once an interrupt is under way:
// the text is then dropped rather than waited for). Where no thread can be had for the writer,
// writes it here.
void stderr_write(std::string_view text);
// Queues text that must not be lost (an interrupt's own lines) without ever waiting; an ending
// that gives up on what waits keeps it, as it keeps its last words (`stderr_end`).
void stderr_write_urgent(std::string_view text);
// While alive, what the calling thread writes with `stderr_write` goes as `stderr_write_urgent`
// does: for a line that must not be lost (a sandbox left running), said through a writer that
// knows nothing of endings.
class StderrLastWords {
 public:
  StderrLastWords();
  StderrLastWords(const StderrLastWords&) = delete;
  StderrLastWords& operator=(const StderrLastWords&) = delete;
  ~StderrLastWords();
};
// A redrawn line (a spinner's frame, the clearing of its line): never waits; replaces a redrawn
// line that still waits at the end of the queue. Dropped where there is no writer thread.
void stderr_draw(std::string_view text);
// Waits until everything queued so far has been written, as a program that wrote it itself
// would have; not once an interrupt is under way. Before standard output that must come after
// it, and a child that shares the stream.
void stderr_flush();
// `stderr_flush` for a process about to end on its own: a pipe or a file is waited for however
// slowly it takes what waits, a terminal only while it takes something. One that takes nothing
// for a second holds back neither this wait nor any later one. False when the wait ended
// before everything was written: an ending signal came, or the terminal took nothing.
bool stderr_flush_before_end();
// The process is ending on a signal (an interrupt's clean-up, or a command that takes the
// signal as its own way to stop): no thread waits for standard error from now on (see above),
// and the process's last words get `stderr_end`'s bounded time.
void stderr_interrupted();
// The last words of an ending process: queues `text` after what waits and drops later text.
// Waits while the terminal takes what waits; one that takes nothing for a second, or not all
// of it within a few, has what waits dropped, and what it holds itself thrown away where that
// is ours to do, so that `text` goes next, on a line of its own. Never waits longer than a few
// seconds in all, however the terminal stalls.
void stderr_end(std::string_view text);
// The last words of a process that ends on its own (`text` may be empty): written after what
// waits, and waited for as `stderr_flush_before_end` waits. A terminal that takes nothing for a
// second is given up on as `stderr_end` gives up on it: what waits is dropped, and `text` (with
// the lines queued as last words before it) goes next. Once an ending signal has come
// (`stderr_interrupted`), only as `stderr_end` waits.
void stderr_finish(std::string_view text);

// Where line output goes; standard error by default, a capture in tests.
using TextSink = std::function<void(std::string_view)>;
TextSink stderr_sink();

// Where a spinner or a progress bar draws: `write` keeps its text, `draw` takes redrawn lines
// and must never wait (a spinner calls it under its lock, which an interrupt takes too).
struct ProgressSink {
  ProgressSink() = default;
  // One sink for both (a capture).
  template <typename F>
  requires std::is_invocable_v<F&, std::string_view> ProgressSink(F sink)
      : write(std::move(sink)), draw(write) {}  // NOLINT: a sink stands for one
  ProgressSink(TextSink write_to, TextSink draw_to)
      : write(std::move(write_to)), draw(std::move(draw_to)) {}
  explicit operator bool() const { return static_cast<bool>(write); }

  TextSink write;
  TextSink draw;
};
// Standard error's: `stderr_write` and `stderr_draw`.
ProgressSink stderr_progress_sink();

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

// Puts a terminal into raw mode until destroyed (or `restore` is called). Both changes take
// effect at once, without waiting for output to drain.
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
