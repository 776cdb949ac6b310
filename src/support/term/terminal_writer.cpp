#include "support/term/terminal_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/fs/fd_io.hpp"

namespace qm::support {

struct TerminalWriter::State {
  State(int f, Progress p, Starting s) : fd(f), on_written(std::move(p)), on_start(std::move(s)) {}

  struct Chunk {
    std::string text;
    Kind kind = Kind::Lasting;
    std::uint64_t id = 0;
    bool kept = false;      // a transient text that no later one replaces
    bool own_line = false;  // starts a line, should the text before it be cut off
  };

  const int fd;
  Progress on_written;  // the thread's alone once it runs
  Starting on_start;    // likewise

  mutable std::mutex mutex;
  std::condition_variable ready;    // the thread waits for text
  std::condition_variable changed;  // the others wait for it to be written
  std::deque<Chunk> chunks;
  std::uint64_t next_id = 0;
  std::uint64_t cut_below = 0;    // chunks with a lower id are dropped, the one being written too
  std::uint64_t taken = 0;        // chunks with a lower id have been taken up by the thread
  bool writing_own_line = false;  // whether the last of them is an ending's last words
  std::uint64_t queued = 0;       // bytes ever queued
  std::uint64_t settled = 0;      // bytes written or dropped
  std::uint64_t written = 0;      // bytes written
  bool running = false;           // the thread has started: what the descriptor takes can be seen
  bool stopped = false;
  bool released = false;
  bool sealed = false;
  bool lasting_last = true;  // the text queued last was lasting (or there was none)
  bool cut_off = false;      // the text written last was cut short by a drop
  char last_byte = '\n';     // the last byte written

  // Under `mutex`. With `keep_last_words`, an ending's last words stay, waiting or under way.
  bool drop_locked(bool keep_last_words = false) {
    bool dropped = false;
    std::deque<Chunk> kept;
    std::uint64_t kept_size = 0;
    for (auto& c : chunks) {
      if (keep_last_words && c.own_line) {
        kept_size += c.text.size();
        kept.push_back(std::move(c));
        continue;
      }
      settled += c.text.size();
      dropped = dropped || !c.text.empty();
    }
    chunks = std::move(kept);
    if (keep_last_words && writing_own_line) return dropped;
    if (settled + kept_size < queued) dropped = true;  // the rest of the text under way
    // Only the chunk taken up last may be under way; before the thread has taken any (it may
    // start late), every chunk is still in the queue, kept or dropped above.
    cut_below = taken;
    return dropped;
  }
};

namespace {

// The threads that may wait in a write to a terminal now: their ids, 0 for a free slot. A few
// at most (standard output's writer, the terminal writers); one that finds no slot is not woken.
std::atomic<pid_t> g_marked[8];

// Interrupts a write that waits for room, which then looks again; the signal does nothing else.
void look_again(int) {}

constexpr int kWakeSignal = SIGURG;

void install_wake_handler() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = look_again;
    sigemptyset(&sa.sa_mask);
    // Restarted where nothing was written yet; a write that took part returns its count and
    // the write loop goes on.
    sa.sa_flags = SA_RESTART;
    return ::sigaction(kWakeSignal, &sa, nullptr) == 0;
  }();
  (void)installed;
}

void writer_thread(std::shared_ptr<TerminalWriter::State> s) {
  TerminalWriteMark mark;
  if (s->on_start) s->on_start();
  {
    std::lock_guard lock(s->mutex);
    s->running = true;
  }
  s->changed.notify_all();
  bool report = static_cast<bool>(s->on_written);
  for (;;) {
    TerminalWriter::State::Chunk chunk;
    bool line_end_first = false;
    {
      std::unique_lock lock(s->mutex);
      s->ready.wait(lock, [&] { return s->stopped || !s->chunks.empty(); });
      if (s->stopped) return;
      chunk = std::move(s->chunks.front());
      s->chunks.pop_front();
      s->taken = chunk.id + 1;
      s->writing_own_line = chunk.own_line;
      line_end_first = chunk.own_line && s->cut_off && s->last_byte != '\n';
    }
    // A failed write (the terminal gone) counts as written: nothing better can be done.
    if (line_end_first) {
      (void)write_all(s->fd, "\n");
      std::lock_guard lock(s->mutex);
      s->last_byte = '\n';
    }
    const std::string_view text(chunk.text);
    bool cut = false;
    for (std::size_t at = 0; at < text.size();) {
      {
        std::lock_guard lock(s->mutex);
        if (s->stopped || chunk.id < s->cut_below) {
          s->settled += text.size() - at;
          if (at > 0) s->cut_off = true;
          cut = true;
          s->changed.notify_all();
          break;
        }
      }
      const auto piece = text.substr(at, TerminalWriter::kPiece);
      (void)write_all(s->fd, piece);
      at += piece.size();
      {
        std::lock_guard lock(s->mutex);
        s->settled += piece.size();
        s->written += piece.size();
        s->last_byte = piece.back();
      }
      s->changed.notify_all();
      if (report) report = s->on_written();
    }
    if (!cut && !text.empty()) {
      std::lock_guard lock(s->mutex);
      s->cut_off = false;
    }
  }
}

}  // namespace

std::shared_ptr<TerminalWriter> TerminalWriter::start(int fd, Progress on_written,
                                                      Starting on_start) {
  auto state = std::make_shared<State>(fd, std::move(on_written), std::move(on_start));
  try {
    std::thread(writer_thread, state).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<TerminalWriter>(new TerminalWriter(std::move(state)));
}

TerminalWriter::~TerminalWriter() {
  stop();
}

bool TerminalWriter::queue(std::string text, Kind kind, bool past_seal) {
  return queue_chunk(std::move(text), kind, past_seal, false);
}

bool TerminalWriter::queue_chunk(std::string text, Kind kind, bool past_seal, bool own_line) {
  if (text.empty()) return true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || (state_->sealed && !past_seal)) return false;
    auto& chunks = state_->chunks;
    state_->queued += text.size();
    if (kind == Kind::Transient && !chunks.empty() && chunks.back().kind == Kind::Transient &&
        !chunks.back().kept) {
      state_->settled += chunks.back().text.size();
      chunks.back().text = std::move(text);
      state_->changed.notify_all();
      return true;
    }
    const bool kept = kind == Kind::Transient && state_->lasting_last;
    state_->lasting_last = kind == Kind::Lasting;
    chunks.push_back({std::move(text), kind, state_->next_id++, kept, own_line});
  }
  state_->ready.notify_one();
  return true;
}

bool TerminalWriter::queue_last_words(std::string text) {
  return queue_chunk(std::move(text), Kind::Lasting, true, true);
}

bool TerminalWriter::wait_for_room(std::size_t limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    return state_->stopped || state_->released || state_->queued - state_->settled < limit;
  });
  return state_->queued - state_->settled < limit;
}

// How long a wait that gives up on a stall gives the thread to start: until it runs, nothing
// can have been written, and the descriptor's silence says nothing of it (a busy machine may
// start a thread seconds late).
constexpr auto kStartWait = std::chrono::seconds(5);

bool TerminalWriter::flush(std::optional<std::chrono::steady_clock::duration> stall) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t goal = state_->queued;
  std::uint64_t seen = state_->written;
  const auto entered = std::chrono::steady_clock::now();
  bool running = state_->running;
  auto give_up = !stall    ? std::chrono::steady_clock::time_point::max()
                 : running ? entered + *stall
                           : entered + kStartWait;
  for (;;) {
    if (state_->settled >= goal) return true;
    if (state_->stopped || state_->released) return false;
    if (stall && !running && state_->running) {
      running = true;
      give_up = std::chrono::steady_clock::now() + *stall;
    }
    if (state_->written != seen) {
      seen = state_->written;
      if (stall) give_up = std::chrono::steady_clock::now() + *stall;
    }
    if (!stall) {
      state_->changed.wait(lock);
    } else if (state_->changed.wait_until(lock, give_up) == std::cv_status::timeout &&
               state_->written == seen && state_->settled < goal) {
      return false;
    }
  }
}

bool TerminalWriter::flush_before_end(std::chrono::steady_clock::duration stall,
                                      std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t goal = state_->queued;
  std::uint64_t seen = state_->written;
  bool running = state_->running;
  auto give_up =
      std::min(std::chrono::steady_clock::now() + (running ? stall : kStartWait), deadline);
  for (;;) {
    if (state_->settled >= goal) return true;
    if (state_->stopped) return false;
    if (!running && state_->running) {
      running = true;
      give_up = std::min(std::chrono::steady_clock::now() + stall, deadline);
    }
    if (state_->written != seen) {
      seen = state_->written;
      give_up = std::min(std::chrono::steady_clock::now() + stall, deadline);
    }
    if (state_->changed.wait_until(lock, give_up) == std::cv_status::timeout &&
        state_->written == seen && state_->settled < goal) {
      return false;
    }
  }
}

void TerminalWriter::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

bool TerminalWriter::released() const {
  std::lock_guard lock(state_->mutex);
  return state_->released;
}

void TerminalWriter::seal() {
  std::lock_guard lock(state_->mutex);
  state_->sealed = true;
}

bool TerminalWriter::drop() {
  bool dropped = false;
  {
    std::lock_guard lock(state_->mutex);
    dropped = state_->drop_locked();
  }
  state_->changed.notify_all();
  return dropped;
}

bool TerminalWriter::drop_all_but_last_words() {
  bool left = false;
  {
    std::lock_guard lock(state_->mutex);
    (void)state_->drop_locked(true);
    left =
        !state_->chunks.empty() || (state_->writing_own_line && state_->settled < state_->queued);
  }
  state_->changed.notify_all();
  return left;
}

bool TerminalWriter::stop() {
  bool dropped = false;
  {
    std::lock_guard lock(state_->mutex);
    dropped = state_->drop_locked();
    state_->stopped = true;
  }
  state_->ready.notify_one();
  state_->changed.notify_all();
  return dropped;
}

bool TerminalWriter::has_room() const {
  pollfd fd{state_->fd, POLLOUT, 0};
  auto ready = poll_fds(&fd, 1, 0);
  return !ready || *ready != 0;
}

std::size_t TerminalWriter::pending() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(state_->queued - state_->settled);
}

std::uint64_t TerminalWriter::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

TerminalWriteMark::TerminalWriteMark() {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  for (int i = 0; i < static_cast<int>(std::size(g_marked)); ++i) {
    pid_t free = 0;
    if (g_marked[i].compare_exchange_strong(free, self)) {
      slot_ = i;
      return;
    }
  }
}

TerminalWriteMark::~TerminalWriteMark() {
  if (slot_ >= 0) g_marked[slot_].store(0);
}

bool discard_terminal_output(int fd) {
  if (::isatty(fd) != 1) return false;
  // tcgetpgrp fails for a terminal that is not our controlling one.
  const pid_t foreground = ::tcgetpgrp(fd);
  if (foreground < 0 || foreground != ::getpgrp()) return false;
  // Should the process move to the background meanwhile, SIGTTOU must not stop it: blocked,
  // the terminal takes it as ignored.
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  const bool done = ::tcgetpgrp(fd) == ::getpgrp() && ::tcflush(fd, TCOFLUSH) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (done) {
    install_wake_handler();
    const pid_t process = ::getpid();
    for (auto& marked : g_marked) {
      if (const pid_t thread = marked.load(); thread != 0)
        (void)::syscall(SYS_tgkill, process, thread, kWakeSignal);
    }
  }
  return done;
}

}  // namespace qm::support
