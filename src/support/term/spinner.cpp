/*
 * Draws a progress line that is redrawn in place, and formats the byte counts, rates and times it
 * can show. Updates from callers take `mutex_` and redraw through `draw_locked`, which has the
 * style render the line and passes it to the sink; the ticker thread does the same at each
 * interval. `finished_` ends the drawing and `stopping_` the thread, and both the owner and an
 * interrupt may ask for that. `join_mutex_` is taken with `mutex_` released, since the ticker
 * needs `mutex_` to leave.
 */
#include "support/term/spinner.hpp"

#include <fmt/format.h>

#include <system_error>

#include "support/term/display_width.hpp"

namespace qm::support {

std::string spinner_style(const ProgressState& state) {
  return fmt::format("{} {}", state.tick, state.message);
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::string_view units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024.0;
  // Stops at the last unit, so the largest count, 2^64 - 1, gives "16.00 EiB". 1536 skips the loop
  // and gives "1.50 KiB".
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, units[unit]);
}

// Whole units, rounded down: 119 seconds give "1m" and 7199 give "1h". A negative time counts as
// 0.
std::string format_eta(std::chrono::seconds remaining) {
  const auto s = remaining.count() < 0 ? 0 : remaining.count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  return fmt::format("{}h", s / 3600);
}

std::string download_bar_style(const ProgressState& state) {
  const double secs = std::chrono::duration<double>(state.elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(state.position) / secs : 0.0;
  std::chrono::seconds eta{0};
  // Without this test the unsigned subtraction could wrap or the rate divide by zero; the eta then
  // stays 0. With 1024 of 4096 bytes done after 2 seconds, the rate is 512 and the eta 3072 / 512
  // = 6 seconds.
  if (state.length && *state.length > state.position && rate > 0) {
    eta = std::chrono::seconds(
        static_cast<long long>(static_cast<double>(*state.length - state.position) / rate));
  }
  return fmt::format("{} {}/{} ({}/s, eta {}) {}", state.tick, format_bytes(state.position),
                     format_bytes(state.length.value_or(0)),
                     format_bytes(static_cast<std::uint64_t>(rate)), format_eta(eta),
                     state.message);
}

Spinner::Spinner(std::string message, Options options)
    : enabled_(options.enabled),
      interval_(options.tick_interval),
      style_(options.style ? std::move(options.style) : ProgressStyle(spinner_style)),
      out_(options.out ? std::move(options.out) : stderr_progress_sink()),
      width_(options.width ? *options.width : (options.enabled ? terminal_width() : 80)),
      started_(std::chrono::steady_clock::now()),
      message_(std::move(message)) {
  if (!enabled_) return;
  // In place before the first frame, so that no frame can be left behind.
  on_interrupt_ = std::make_unique<InterruptCleanup>(
      [this] {
        finish_and_clear();
        return true;
      },
      std::string());
  {
    std::lock_guard lock(mutex_);
    draw_locked();
  }
  if (interval_.count() > 0) {
    try {
      // Under the join lock: an interrupt's stop_ticker may already look at ticker_.
      std::lock_guard join_lock(join_mutex_);
      ticker_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
          // Releases `mutex_` while it sleeps. The predicate is tested before the first wait too,
          // so a thread started after an interrupt has stopped the spinner ends at once.
          if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
          if (finished_) return;
          ++frame_;
          draw_locked();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the frame stays as drawn and moves with each update alone.
    }
  }
}

Spinner::~Spinner() {
  // Unregistered first: once that returns, an interrupt no longer touches this spinner.
  on_interrupt_.reset();
  // On a spinner already finished this still joins the ticker, as destroying a joinable
  // `std::thread` ends the program.
  finish_and_clear();
}

std::string Spinner::frame_locked(std::string_view tick) const {
  const std::string line = style_(ProgressState{tick, message_, position_, length_,
                                                std::chrono::steady_clock::now() - started_});
  // A wrapped line could not be redrawn in place.
  const std::size_t room = width_ > 1 ? width_ - 1 : 1;
  // Clipped before the clear sequence goes in front, so that its bytes use up no room: a width of
  // 80 leaves 79 columns.
  return fmt::format("{}{}", kClearLine, truncate_to_width(line, room));
}

void Spinner::draw_locked() {
  if (!enabled_ || finished_) return;
  // The last tick is kept for the finished line, so the running ones repeat after nine: frame 9
  // shows tick 0 again.
  const std::size_t frame = frame_ % (kSpinnerTicks.size() - 1);
  out_.draw(frame_locked(kSpinnerTicks[frame]));
}

void Spinner::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
  draw_locked();
}

std::string Spinner::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void Spinner::set_length(std::uint64_t length) {
  std::lock_guard lock(mutex_);
  length_ = length;
  draw_locked();
}

void Spinner::set_position(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  draw_locked();
}

void Spinner::inc(std::uint64_t delta) {
  std::lock_guard lock(mutex_);
  position_ += delta;
  draw_locked();
}

std::uint64_t Spinner::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void Spinner::tick() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  ++frame_;
  draw_locked();
}

void Spinner::println(std::string_view line) {
  bool drawn = false;
  {
    std::lock_guard lock(mutex_);
    drawn = enabled_ && !finished_;
  }
  // The line stays, so it may wait for the terminal: outside the lock. The next frame comes
  // below it.
  out_.write(drawn ? fmt::format("{}{}\n", kClearLine, line) : fmt::format("{}\n", line));
  std::lock_guard lock(mutex_);
  // Tests `finished_` afresh, as the spinner may have ended while the line was written without the
  // lock.
  if (drawn) draw_locked();
}

void Spinner::stop_ticker() {
  {
    std::lock_guard lock(mutex_);
    // Set under `mutex_`, so the wake-up cannot fall unnoticed between the ticker's test of the
    // flag and its sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard join_lock(join_mutex_);
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
}

void Spinner::finish_and_clear() {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      finished_ = true;
      // Under the lock and after `finished_` is set, so no frame can follow the clearing.
      if (enabled_) out_.draw(kClearLine);
    }
  }
  stop_ticker();
}

void Spinner::finish_with_message(std::string message) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    // The first ending wins: once an interrupt has cleared the line, no finished line is written.
    if (finished_) return;
    finished_ = true;
    message_ = std::move(message);
    if (enabled_) {
      frame_ = 0;
      line = frame_locked(kSpinnerTicks.back()) + "\n";
    }
  }
  stop_ticker();
  if (!line.empty()) out_.write(line);
}

std::unique_ptr<Spinner> start_spinner(std::string message, bool enabled, ProgressSink out) {
  Spinner::Options options;
  options.enabled = enabled;
  options.out = std::move(out);
  return std::make_unique<Spinner>(std::move(message), std::move(options));
}

}  // namespace qm::support
