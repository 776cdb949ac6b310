#include "support/term/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fs/fd_io.hpp"
#include "support/process.hpp"
#include "support/term/raw_terminal.hpp"
#include "support/term/terminal_writer.hpp"

namespace qm::support {
namespace {

// Text waiting for standard error, beyond which its writers wait (or, during an interrupt,
// their text is dropped): a build log or a remote program's output does not fill memory.
constexpr std::size_t kStderrLimit = 256 << 10;
// How long an ending waits for a terminal that takes nothing, twice at most (see `stderr_end`),
// and for one that takes what waits however slowly.
constexpr auto kEndStall = std::chrono::milliseconds(1000);
constexpr auto kEndLimit = std::chrono::seconds(5);

// Standard error's writer, started on first use and never destroyed: its thread may still wait
// in a write when the process ends.
struct StderrChannel {
  std::shared_ptr<TerminalWriter> writer;  // none where no thread could be had
  // Without a writer: the writes of different threads one after another.
  std::mutex direct;
};

std::atomic<bool> g_interrupted = false;
std::atomic<StderrChannel*> g_started = nullptr;
// An end's wait gave up on a terminal that took nothing for `kEndStall`: later ones do not wait
// for it again.
std::atomic<bool> g_stalled = false;
// How many `StderrLastWords` the calling thread holds.
thread_local int t_last_words = 0;

StderrChannel& stderr_channel() {
  static StderrChannel* channel = [] {
    auto* c = new StderrChannel;
    c->writer = TerminalWriter::start(STDERR_FILENO);
    g_started.store(c);
    // Whatever way the process exits (but for an ending signal's), what it queued comes out
    // first, as if it had written it itself; a terminal that takes nothing holds nothing back.
    if (c->writer) std::atexit([] { (void)stderr_flush_before_end(); });
    // An interrupt that came first holds for the new writer too.
    if (c->writer && g_interrupted.load()) c->writer->release();
    return c;
  }();
  return *channel;
}

// The writer where something has been written: a command that writes nothing to standard
// error starts no thread for it.
TerminalWriter* started_writer() {
  StderrChannel* c = g_started.load();
  return c != nullptr ? c->writer.get() : nullptr;
}

// Without a writer thread, at an ending: writes only what the descriptor takes within the
// stall, in pieces small enough for a terminal with room to take at once.
void write_ending_directly(StderrChannel& c, std::string_view text) {
  // Tried again each millisecond up to the stall, where a timed lock would wait on the clock:
  // the library makes that a lock ThreadSanitizer's runtime does not see, which then takes
  // the unlock for one of a mutex nobody holds.
  const auto deadline = std::chrono::steady_clock::now() + kEndStall;
  while (!c.direct.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::lock_guard lock(c.direct, std::adopt_lock);
  while (!text.empty()) {
    pollfd fd{STDERR_FILENO, POLLOUT, 0};
    auto ready = poll_fds(&fd, 1, static_cast<int>(std::chrono::milliseconds(kEndStall).count()));
    if (!ready || *ready == 0) return;
    const auto piece = text.substr(0, 256);
    if (!write_all(STDERR_FILENO, piece)) return;
    text.remove_prefix(piece.size());
  }
}

// Gives up on what waits for standard error, which is not taken in time: it goes, and qm's own
// lines (the last words, and the urgent ones before them) go next, after the piece under way (or
// go on, should they be under way themselves). Where the terminal is ours, what it holds goes
// too, which lets that piece end at once; twice, as a write of another thread waiting for room
// may take it first.
void give_up_on_what_waits(TerminalWriter& w, std::chrono::steady_clock::time_point deadline) {
  if (!w.drop_all_but_last_words()) return;
  const auto until = std::max(deadline, std::chrono::steady_clock::now() + kEndStall);
  bool ours = false;
  for (int round = 0; round < 2 && discard_terminal_output(STDERR_FILENO); ++round) {
    ours = true;
    if (w.flush_before_end(kEndStall / 4, until)) return;
  }
  // An emptied terminal of ours takes a line at once, whoever reads it: one that takes nothing
  // has its output stopped (Ctrl-S), which only the user starts again, and no wait helps.
  if (ours) return;
  // Elsewhere the piece ends only as the reader takes more: a pipe frees its room a page at a
  // time, so one read slowly takes nothing for seconds at a stretch. It has the rest of the
  // time.
  (void)w.flush_before_end(until - std::chrono::steady_clock::now(), until);
}

// Runs `tput <what>` and reads the number it prints. tput finds the window through
// whichever of its streams is a terminal, so its standard error stays ours.
std::optional<unsigned> tput_number(const char* what) {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return std::nullopt;
  ProcessSpec spec;
  spec.program = "tput";
  spec.args = {what};
  spec.in = Stdio::null();
  spec.out = Stdio::pipe();
  // It talks to the terminal, which stops a program outside its foreground for some
  // requests, and starts nothing of its own: it stays in our process group.
  spec.own_group = false;
  auto child = spawn(spec);
  if (!child) return std::nullopt;
  std::string out;
  char buf[64];
  for (;;) {
    const auto n = read_some(child->stdout_fd(), buf, sizeof buf);
    if (!n || *n == 0) break;
    if (out.size() < 64) out.append(buf, *n);
  }
  // A child that cannot be waited for counts as a success, as its output is already read.
  if (auto status = child->wait(); status && !status->success()) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(out.data(), out.data() + out.size(), value);
  if (ec != std::errc() || ptr != out.data() + out.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}
bool stdin_is_terminal() {
  return is_terminal(STDIN_FILENO);
}
bool stdout_is_terminal() {
  return is_terminal(STDOUT_FILENO);
}
bool stderr_is_terminal() {
  return is_terminal(STDERR_FILENO);
}

std::optional<TerminalSize> terminal_size() {
  for (int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
      return TerminalSize{ws.ws_col, ws.ws_row};
    }
  }
  const auto cols = tput_number("cols");
  if (!cols) return std::nullopt;
  return TerminalSize{*cols, tput_number("lines").value_or(0)};
}

unsigned terminal_width(unsigned fallback) {
  const auto size = terminal_size();
  return size ? size->columns : fallback;
}

void stderr_write(std::string_view text) {
  if (text.empty()) return;
  if (t_last_words > 0) return stderr_write_urgent(text);
  auto& c = stderr_channel();
  if (c.writer) {
    if (c.writer->wait_for_room(kStderrLimit)) c.writer->queue(std::string(text));
    return;
  }
  if (g_interrupted.load()) return write_ending_directly(c, text);
  std::lock_guard lock(c.direct);
  // Nothing sensible is left to do when standard error is gone.
  (void)write_all(STDERR_FILENO, text);
}

void stderr_write_urgent(std::string_view text) {
  if (text.empty()) return;
  auto& c = stderr_channel();
  if (c.writer) {
    c.writer->queue_last_words(std::string(text));
    return;
  }
  write_ending_directly(c, text);
}

StderrLastWords::StderrLastWords() {
  ++t_last_words;
}

StderrLastWords::~StderrLastWords() {
  --t_last_words;
}

void stderr_draw(std::string_view text) {
  auto& c = stderr_channel();
  if (c.writer) c.writer->queue(std::string(text), TerminalWriter::Kind::Transient);
}

void stderr_flush() {
  if (auto* w = started_writer()) (void)w->flush();
}

bool stderr_flush_before_end() {
  auto* w = started_writer();
  if (w == nullptr) return true;
  if (!stderr_is_terminal()) return w->flush();
  if (w->flush(g_stalled.load() ? std::chrono::steady_clock::duration::zero() : kEndStall))
    return true;
  if (!w->released()) g_stalled.store(true);
  return false;
}

void stderr_interrupted() {
  g_interrupted.store(true);
  if (auto* w = started_writer()) w->release();
}

void stderr_end(std::string_view text) {
  stderr_interrupted();
  if (text.empty() && started_writer() == nullptr) return;
  auto& c = stderr_channel();
  if (!c.writer) return write_ending_directly(c, text);
  auto& w = *c.writer;
  w.release();
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  w.queue_last_words(std::string(text));
  w.seal();
  if (w.flush_before_end(kEndStall, deadline)) return;
  give_up_on_what_waits(w, deadline);
}

void stderr_finish(std::string_view text) {
  if (!g_interrupted.load()) {
    // On a terminal the text may have to go ahead of what waits there, and must not wait for
    // room behind it.
    if (stderr_is_terminal()) {
      stderr_write_urgent(text);
    } else {
      stderr_write(text);
    }
    if (stderr_flush_before_end()) return;
    if (!g_interrupted.load()) {
      // The terminal takes nothing: the process ends without waiting for it, as an ending
      // signal's does.
      auto& w = *started_writer();
      w.release();
      w.seal();
      give_up_on_what_waits(w, std::chrono::steady_clock::now());
      return;
    }
    // An ending signal came meanwhile: what is queued, `text` included, gets an ending's time.
    text = {};
  }
  stderr_end(text);
}

TextSink stderr_sink() {
  return [](std::string_view text) { stderr_write(text); };
}

ProgressSink stderr_progress_sink() {
  return ProgressSink([](std::string_view text) { stderr_write(text); },
                      [](std::string_view text) { stderr_draw(text); });
}

void write_transient_line(std::string_view text, bool on_terminal, const TextSink& out) {
  std::string line;
  if (on_terminal) {
    line.append(kClearLine).append(text);
  } else {
    line.append(text).push_back('\n');
  }
  out(line);
}

void write_transient_line(std::string_view text, bool on_terminal) {
  write_transient_line(text, on_terminal, stderr_sink());
}

void write_status_line(std::string_view text, bool on_terminal, const TextSink& out) {
  std::string line;
  if (on_terminal) line.append(kClearLine);
  line.append(text).push_back('\n');
  out(line);
}

void write_status_line(std::string_view text, bool on_terminal) {
  write_status_line(text, on_terminal, stderr_sink());
}

std::string_view seconds_unit(long n) {
  return n == 1 ? "second" : "seconds";
}

void countdown(int from, const std::function<std::string(int)>& text, bool on_terminal,
               Clock& clock, bool clear_at_end, const TextSink& out) {
  for (int n = from; n >= 1; --n) {
    write_transient_line(text(n), on_terminal, out);
    clock.sleep_for(std::chrono::seconds(1));
  }
  if (clear_at_end && on_terminal && from >= 1) out(kClearLine);
}

std::expected<RawMode, IoError> RawMode::enter(int fd, Kind kind) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(IoError::last());
  termios raw = saved;
  if (kind == Kind::Full) {
    ::cfmakeraw(&raw);
  } else {
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | INLCR | IGNCR);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  }
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Armed first, so that no moment in raw mode is left uncovered.
  arm_terminal_restore_on_signal(fd, saved);
  // At once, not after the output drains: on a terminal nobody reads, a change that waits for
  // the output queues behind our writer's blocked write, where no signal ends it. With Keys,
  // output is processed as before, so what still waits looks the same; a Full caller that
  // wants its waiting line ends kept flushes standard error first.
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    auto err = IoError::last();
    disarm_terminal_restore_on_signal();
    return std::unexpected(err);
  }
  return RawMode(fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) {
  other.fd_ = -1;
}

RawMode::~RawMode() {
  restore();
}

void RawMode::restore() {
  if (fd_ >= 0) {
    ::tcsetattr(fd_, TCSANOW, &saved_);
    disarm_terminal_restore_on_signal();
    fd_ = -1;
  }
}

}  // namespace qm::support
