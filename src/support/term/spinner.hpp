#pragma once

// A one-line progress indicator on standard error: a spinner with a message, optionally
// with a count of done work (bytes) for progress bars. A ticker thread of its own redraws
// it at a steady interval, so the waiting code never has to call in. A disabled spinner
// (output not a terminal) draws nothing at all. An interrupt (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) while an enabled spinner lives clears its line before the process ends, so that
// neither the shell's prompt nor the interrupt's own lines land after its last frame.
//
// Its frames go to a sink that never waits (standard error's queue, see terminal.hpp), under
// the spinner's lock; the text it keeps (a finished line) is written outside that lock. So no
// one who takes the lock, an interrupt's clean-up included, waits for a terminal.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/interrupt.hpp"
#include "support/term/terminal.hpp"

namespace qm::support {

// Braille frames; the first nine turn while running, the last is the finished state.
inline constexpr std::array<std::string_view, 10> kSpinnerTicks = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
    "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};

struct ProgressState {
  std::string_view tick;
  std::string_view message;
  std::uint64_t position = 0;
  std::optional<std::uint64_t> length;
  std::chrono::steady_clock::duration elapsed{};
};

// Renders one line from the state, without line break or clearing.
using ProgressStyle = std::function<std::string(const ProgressState&)>;

// "{spinner} {msg}"
std::string spinner_style(const ProgressState& state);
// "{spinner} {bytes}/{total_bytes} ({bytes_per_sec}, eta {eta}) {msg}"
std::string download_bar_style(const ProgressState& state);

// Byte counts in binary units: "512 B", "1.50 KiB", "3.00 MiB".
std::string format_bytes(std::uint64_t bytes);
// Remaining time: "0s", "42s", "3m", "2h".
std::string format_eta(std::chrono::seconds remaining);

class Spinner {
 public:
  struct Options {
    bool enabled = true;
    // Zero runs no ticker thread; then `tick()` advances it.
    std::chrono::milliseconds tick_interval{80};
    ProgressStyle style = spinner_style;
    ProgressSink out;               // standard error when empty
    std::optional<unsigned> width;  // terminal width when empty
  };

  Spinner(std::string message, Options options);
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  // Stops and clears the line.
  ~Spinner();

  bool enabled() const { return enabled_; }
  void set_message(std::string message);
  std::string message() const;
  void set_length(std::uint64_t length);
  void set_position(std::uint64_t position);
  void inc(std::uint64_t delta);
  std::uint64_t position() const;

  // Advances one frame and redraws.
  void tick();
  // Writes a line of text above the spinner, which is redrawn below it.
  void println(std::string_view line);
  // Stops and erases the line.
  void finish_and_clear();
  // Stops and leaves the line in its finished state with this message.
  void finish_with_message(std::string message);

 private:
  void draw_locked();
  void stop_ticker();
  // The text of the current frame, for a redraw or a line that stays.
  std::string frame_locked(std::string_view tick) const;

  const bool enabled_;
  const std::chrono::milliseconds interval_;
  const ProgressStyle style_;
  const ProgressSink out_;
  const unsigned width_;
  const std::chrono::steady_clock::time_point started_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string message_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> length_;
  std::size_t frame_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  std::thread ticker_;
  std::mutex join_mutex_;  // an interrupt may stop the spinner while its owner does
  std::unique_ptr<InterruptCleanup> on_interrupt_;
};

// A spinner on `out` showing `message`, ticking every 80 ms; it draws nothing unless `enabled`
// (the caller's test that the output is a terminal).
std::unique_ptr<Spinner> start_spinner(std::string message, bool enabled, ProgressSink out);

}  // namespace qm::support
