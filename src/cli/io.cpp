#include "cli/io.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/fs/fd_io.hpp"
#include "support/fs/start_fds.hpp"
#include "support/interrupt.hpp"
#include "support/term/terminal.hpp"
#include "support/term/terminal_writer.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

namespace {

class StdoutWriter final : public Writer {
 public:
  // Small enough for a terminal that threw its output away to take at once.
  static constexpr std::size_t kPiece = 4 << 10;

  std::expected<bool, support::IoError> write(std::string_view text) override {
    // A standard output closed by the caller (`>&-`) takes no results, as before /dev/null
    // stood in for it.
    if (closed_) return std::unexpected(support::IoError::from_errno(EBADF));
    // Notices written before a result come before it where both streams show together.
    support::stderr_flush();
    if (std::fflush(stdout) != 0) return std::unexpected(support::IoError::last());
    // An ending process writes no more results: on a terminal nobody reads they would take the
    // room that the interrupt's own lines need. A terminal lets one write at a time go, so a
    // large text goes in pieces, and the command's work then fails its way out.
    std::expected<void, support::IoError> written;
    support::TerminalWriteMark mark;
    for (std::size_t at = 0; written && at < text.size(); at += kPiece) {
      // A write that waits for room takes it first once the reader makes some, ahead of an
      // interrupt's own lines (a sandbox left running) where standard error shares the pipe or
      // terminal. While an interrupt may come, a piece waits for room here instead, and looks
      // again before it takes it.
      if (may_wait_ && support::interrupts_watched()) {
        pollfd room{STDOUT_FILENO, POLLOUT, 0};
        (void)support::poll_fds(&room, 1, -1);
      }
      if (support::interrupt_under_way())
        return std::unexpected(support::IoError::from_errno(EINTR));
      written = support::write_all(STDOUT_FILENO, text.substr(at, kPiece));
    }
    if (written) return true;
    if (support::reader_gone(written.error())) {
      support::note_reader_gone();
      return false;
    }
    return std::unexpected(std::move(written.error()));
  }

 private:
  const bool closed_ = support::closed_at_start(STDOUT_FILENO);
  // Whether a write may wait for a reader: a pipe, a socket or a terminal.
  const bool may_wait_ = [] {
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
           ::isatty(STDOUT_FILENO) == 1;
  }();
};

class StderrWriter final : public Writer {
 public:
  std::expected<bool, support::IoError> write(std::string_view text) override {
    support::stderr_write(text);
    return true;
  }
  void draw(std::string_view text) override { support::stderr_draw(text); }
};

}  // namespace

std::expected<void, CliError> Io::print(std::string_view text) const {
  auto written = out.write(text);
  if (!written) return std::unexpected(CliError(std::move(written.error())));
  if (!*written) return std::unexpected(CliError(support::IoError::from_errno(EPIPE)));
  return {};
}

std::expected<void, CliError> Io::show(std::string_view text) const {
  // Off a terminal nothing changes: a listing's text, which may be large, is not copied.
  if (!stdout_terminal) return print(text);
  return print(support::for_terminal(text, true));
}

void Io::note(std::string_view text) const {
  (void)err.write(text);
}

support::ProgressSink Io::progress_sink() const {
  Writer* to = progress != nullptr ? progress : &err;
  return support::ProgressSink([to](std::string_view text) { (void)to->write(text); },
                               [to](std::string_view text) { to->draw(text); });
}

Io& process_io() {
  static StdoutWriter out;
  static StderrWriter err;
  static Io io{out, err, support::stdout_is_terminal(), support::stderr_is_terminal()};
  return io;
}

}  // namespace qm::cli
