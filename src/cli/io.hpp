#pragma once

// The streams a command handler writes to, injected so that a unit test can run a handler
// without a terminal and read back what it wrote.

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "support/error.hpp"
#include "support/term/terminal.hpp"

namespace qm::cli {

// One output stream. `write` returns false when the reader has gone away.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual std::expected<bool, support::IoError> write(std::string_view text) = 0;
  // A redrawn line (a spinner's frame): it must never wait, and may be replaced by the next
  // one before it is shown.
  virtual void draw(std::string_view text) { (void)write(text); }
};

struct Io {
  Writer& out;
  Writer& err;
  // Whether standard output and standard error are terminals. The sandbox commands choose
  // sentences and spinners over bare identifiers by the first.
  bool stdout_terminal = false;
  bool stderr_terminal = false;
  // Where spinners and progress bars draw when not on `err`: a test keeps them apart.
  Writer* progress = nullptr;

  // Writes a result to standard output; a failed write, a reader gone away included, is the
  // `Io` error.
  [[nodiscard]] std::expected<void, CliError> print(std::string_view text) const;
  // `print` for text laid out for a person (tables, describe blocks, list lines) that holds
  // values from elsewhere: on a terminal their control characters are escaped as in error
  // reports, so that a value cannot clear or retitle the screen. JSON output uses
  // `print_json_text` (json_output.hpp).
  [[nodiscard]] std::expected<void, CliError> show(std::string_view text) const;
  // Writes progress or a notice to standard error; there is nothing to do when that fails.
  void note(std::string_view text) const;
  // Where spinners and progress bars draw: `progress`, else standard error. A spinner's own
  // thread writes here too, so that writer must take writes from two threads.
  support::ProgressSink progress_sink() const;
};

// The process's own standard output and error. Standard error goes through the one queue of
// support/term (`stderr_write`); standard output is written at once, after what waits for
// standard error and what stdio holds, so that earlier notices and stdio writes keep their
// place.
Io& process_io();

// A writer that keeps what it is given (for tests and for rendering into a text). Writes may
// come from a spinner's thread beside the handler's own.
class StringWriter final : public Writer {
 public:
  [[nodiscard]] std::expected<bool, support::IoError> write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_.append(text);
    return true;
  }
  // Read once the writing is over.
  const std::string& text() const { return text_; }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace qm::cli
