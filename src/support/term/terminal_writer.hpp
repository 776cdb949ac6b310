#pragma once

// Output on its way to a terminal, written by a thread of its own. A terminal nobody reads
// (Ctrl-S, a frozen emulator or multiplexer, a stalled outer link) then holds back only that
// thread: whoever queues output never waits inside a write while holding what another thread
// needs, and an ending can leave the thread behind. The descriptor keeps its blocking mode,
// which the user's shell shares.
//
// Standard error has one for the whole process (`stderr_write` and its kin in terminal.hpp);
// a remote session has its own for standard output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::support {

class TerminalWriter {
 public:
  // The writes go out in pieces of this size; between two pieces the thread looks whether
  // what it writes was dropped, so at most one piece goes out after `drop` or `stop`.
  static constexpr std::size_t kPiece = 1024;

  enum class Kind {
    Lasting,    // kept until written
    Transient,  // a redrawn line: replaced by the next transient text while both wait
  };

  // Called on the writer thread whenever it has written a piece; once it returns false it is
  // not called again.
  using Progress = std::function<bool()>;

  // Called once on the writer thread before it takes up any text: a test holds it there, as a
  // system that runs the new thread late would.
  using Starting = std::function<void()>;

  // Starts the writer thread on `fd` (not owned); nullptr when no thread can be had.
  static std::shared_ptr<TerminalWriter> start(int fd, Progress on_written = {},
                                               Starting on_start = {});
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;
  // Lets the thread go, as `stop` does.
  ~TerminalWriter();

  // Queues `text` after everything queued before; never waits. False when it was dropped:
  // once stopped, or once sealed unless `past_seal`. A transient text takes the place of a
  // transient text still waiting at the end of the queue, so that a terminal that reads
  // slowly gets the latest frame of a spinner rather than every frame; but not of the first
  // transient text after lasting text, so that every wait shows its first frame, however
  // soon it is over.
  bool queue(std::string text, Kind kind = Kind::Lasting, bool past_seal = false);

  // An ending's last words: queued past the seal, and on a line of their own should a `drop`
  // have cut the text before them short in the middle of a line.
  bool queue_last_words(std::string text);

  // Waits while `limit` bytes or more wait to be written; true once there is room, false when
  // released or stopped first.
  bool wait_for_room(std::size_t limit);

  // Waits until everything queued before the call has been written (or dropped): true then;
  // false when released or stopped first, or when the descriptor took nothing for `stall`.
  bool flush(std::optional<std::chrono::steady_clock::duration> stall = std::nullopt);

  // `flush` for an ending, which `release` does not cut short: gives up when the descriptor
  // took nothing for `stall`, or at `deadline` however slowly it takes what waits.
  bool flush_before_end(std::chrono::steady_clock::duration stall,
                        std::chrono::steady_clock::time_point deadline);

  // Ends every wait of `wait_for_room` and `flush` at once, now and later: the process is
  // ending, and no thread may wait for a terminal meanwhile.
  void release();
  bool released() const;

  // Later text is dropped unless queued `past_seal` (an ending's last lines).
  void seal();

  // Drops what waits, and the rest of the text being written after the piece under way;
  // true when something was dropped. Text queued afterwards goes out as usual.
  bool drop();

  // `drop`, but an ending's last words (`queue_last_words`) stay, waiting or under way: they
  // go next, once, after the piece under way. True when some are left to write.
  bool drop_all_but_last_words();

  // `drop`, and lets the thread go (it ends after the piece under way); later text is
  // dropped. True when something was dropped.
  bool stop();

  // Whether the descriptor would take more output now; a terminal with none left is not read.
  bool has_room() const;

  // Bytes queued and neither written nor dropped yet.
  std::size_t pending() const;
  // Bytes written so far.
  std::uint64_t written() const;

  struct State;

 private:
  explicit TerminalWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool queue_chunk(std::string text, Kind kind, bool past_seal, bool own_line);
  std::shared_ptr<State> state_;
};

// Marks the calling thread, for its lifetime, as one that may wait in a write to a terminal
// (standard output's results, a terminal writer's pieces): `discard_terminal_output` wakes it.
class TerminalWriteMark {
 public:
  TerminalWriteMark();
  TerminalWriteMark(const TerminalWriteMark&) = delete;
  TerminalWriteMark& operator=(const TerminalWriteMark&) = delete;
  ~TerminalWriteMark();

 private:
  int slot_ = -1;
};

// Throws away output that a terminal has not taken yet, so that a line written next is not
// held up behind it: only where `fd` is a terminal and this process is its foreground (it is
// not ours to drop otherwise). A terminal does not wake the writes that wait for its room when
// it throws its output away, so the marked threads are woken to look again. True when it did.
bool discard_terminal_output(int fd);

}  // namespace qm::support
