/*
 * Asks three kinds of question on a terminal: yes or no, a line of text, and a choice from a list.
 * Each one opens a `Session`, draws its question, then loops on `read_key`, which turns raw input
 * bytes into one `KeyPress` at a time, until a key settles the answer or cancels. Drawing works by
 * erasing and rewriting, so texts are first flattened to one line, and whatever is redrawn while
 * the user answers is cut to the terminal's width. A successful `open` must come before any key is
 * read. Read failures, cancellation and unsuitable terminals come back as `PromptError` values.
 */
#include "support/term/prompt.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"
#include "support/term/display_width.hpp"
#include "support/term/terminal.hpp"

namespace qm::support {
namespace {

constexpr std::string_view kAsk = "? ";
constexpr std::string_view kDone = "\u2714 ";     // ✔
constexpr std::string_view kFailed = "\u2718 ";   // ✘
constexpr std::string_view kPointer = "\u276F ";  // ❯
// How long a lone Esc waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 40;

// `EndOfInput` stands for both a closed input and Ctrl-D. The question loops treat it, `Escape`
// and `Interrupt` alike, as a cancel, and pass over `Other`.
enum class Key { Char, Enter, Backspace, Up, Down, Escape, Interrupt, EndOfInput, Other };

struct KeyPress {
  Key key = Key::Other;
  // Holds the bytes of one UTF-8 character, or fewer than its first byte announces if the rest did
  // not arrive in time.
  std::string text;  // the character for Key::Char
};

// Ties one question to its terminal: key mode, output, size queries and key decoding. It is a
// local variable of each question function, so `raw_` lives exactly as long as the question does.
class Session {
 public:
  explicit Session(PromptTerminal terminal) : t_(terminal) {}

  // Checks both descriptors before touching any setting, so a refused terminal is left as it was.
  // `raw_` is filled only once `RawMode::enter` has succeeded.
  std::expected<void, PromptError> open() {
    if (!is_terminal(t_.in_fd)) {
      return std::unexpected(
          PromptError{PromptError::Kind::NotATerminal, "standard input is not a terminal"});
    }
    if (!is_terminal(t_.out_fd)) {
      return std::unexpected(
          PromptError{PromptError::Kind::NotATerminal, "standard error is not a terminal"});
    }
    auto raw = RawMode::enter(t_.in_fd, RawMode::Kind::Keys);
    if (!raw) {
      return std::unexpected(
          PromptError{PromptError::Kind::Io, "cannot set up the terminal: " + raw.error().text()});
    }
    raw_.emplace(std::move(*raw));
    return {};
  }

  void write(std::string_view text) {
    if (t_.out_fd == STDERR_FILENO) {
      stderr_write(text);
      // skip
      return;
    }
    (void)write_all(t_.out_fd, text);
  }

  // Before anything else is done for the cancel.
  void cancelled() const {
    // Does nothing unless the caller set `cancel_ends_run`. The question loops call this before
    // they draw the cancelled line, so the status is settled ahead of any output.
    if (t_.cancel_ends_run) settle_ending();
  }

  // Asked anew at each drawing, so a resized window is picked up by the next one. A failed query
  // or a reported width of 0 falls back to 80.
  unsigned columns() const {
    winsize ws{};
    if (::ioctl(t_.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }
  unsigned rows() const {
    winsize ws{};
    if (::ioctl(t_.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return 24;
  }

  // Waits without limit for the first byte, then only briefly for the bytes that belong to it.
  // Ctrl-C and Ctrl-D are recognised here as the bytes 0x03 and 0x04. The outer `expected` carries
  // read errors, while an empty optional from `read_byte` means that no byte came.
  std::expected<KeyPress, PromptError> read_key() {
    auto first = read_byte(-1);
    if (!first) return std::unexpected(first.error());
    if (!*first) return KeyPress{Key::EndOfInput, {}};
    const unsigned char b = static_cast<unsigned char>(**first);
    switch (b) {
      case 0x03:
        return KeyPress{Key::Interrupt, {}};
      case 0x04:
        return KeyPress{Key::EndOfInput, {}};
      case '\r':
      case '\n':
        return KeyPress{Key::Enter, {}};
      case 0x7F:
      case 0x08:
        return KeyPress{Key::Backspace, {}};
      case 0x1B:
        return read_escape();
      default:
        break;
    }
    if (b < 0x20) return KeyPress{Key::Other, {}};
    std::string text(1, static_cast<char>(b));
    // The high bits of the first byte tell how many bytes follow: 0xE2, which starts the
    // three-byte ❯, gives 0xE0 under the mask 0xF0, hence 2 more. ASCII, and bytes that cannot
    // start a sequence, give 0 and are passed on alone.
    std::size_t extra = (b & 0xE0) == 0xC0   ? 1
                        : (b & 0xF0) == 0xE0 ? 2
                        : (b & 0xF8) == 0xF0 ? 3
                                             : 0;
    for (; extra > 0; --extra) {
      auto more = read_byte(kEscapeWaitMs);
      if (!more) return std::unexpected(more.error());
      // A sequence cut short ends the character here instead of blocking the prompt; what has
      // arrived is still returned.
      if (!*more) break;
      text.push_back(**more);
    }
    return KeyPress{Key::Char, std::move(text)};
  }

 private:
  // One byte; nothing at end of input or when `timeout_ms` (>= 0) passes first.
  std::expected<std::optional<char>, PromptError> read_byte(int timeout_ms) {
    // A negative timeout skips the poll and lets the read itself block. A failed poll gives the
    // same empty result as one that timed out.
    if (timeout_ms >= 0) {
      pollfd p{t_.in_fd, POLLIN, 0};
      const auto ready = poll_fds(&p, 1, timeout_ms);
      if (!ready || *ready == 0) return std::optional<char>{};
    }
    char c = 0;
    const auto n = read_some(t_.in_fd, &c, 1);
    if (!n) {
      return std::unexpected(PromptError{PromptError::Kind::Io,
                                         "failed to read from the terminal: " + n.error().text()});
    }
    if (*n == 0) return std::optional<char>{};
    return std::optional<char>{c};
  }

  // Tells a lone Esc from an arrow key by whether another byte follows within the wait. Up arrives
  // as Esc `[` `A` or Esc `O` `A`; in Esc `[1;5A` the bytes `1;5` lie below 0x40 and are skipped,
  // so it also counts as Up. Other sequences are consumed and reported as `Other`, so that their
  // bytes do not turn up as typed text.
  std::expected<KeyPress, PromptError> read_escape() {
    auto next = read_byte(kEscapeWaitMs);
    if (!next) return std::unexpected(next.error());
    if (!*next) return KeyPress{Key::Escape, {}};
    if (**next != '[' && **next != 'O') return KeyPress{Key::Other, {}};
    // Control sequence: parameters, then a final byte in 0x40..0x7E.
    for (int i = 0; i < 16; ++i) {
      auto c = read_byte(kEscapeWaitMs);
      if (!c) return std::unexpected(c.error());
      if (!*c) break;
      const unsigned char f = static_cast<unsigned char>(**c);
      if (f >= 0x40 && f <= 0x7E) {
        if (f == 'A') return KeyPress{Key::Up, {}};
        if (f == 'B') return KeyPress{Key::Down, {}};
        break;
      }
    }
    return KeyPress{Key::Other, {}};
  }

  PromptTerminal t_;
  std::optional<RawMode> raw_;
};

PromptError aborted() {
  return PromptError{PromptError::Kind::Aborted, "the prompt was cancelled"};
}

// Cuts a text so that it does not wrap: wrapped lines would break the redrawing.
std::string fit(std::string_view text, unsigned columns) {
  // Leaves the last column free: 80 columns allow 79. At a width of 0 or 1 the limit stays at 1,
  // which also keeps the unsigned subtraction from going below zero.
  const std::size_t max = columns > 1 ? columns - 1 : 1;
  return std::string(truncate_to_width(text, max));
}

// Replaces line breaks and tabs with spaces, byte for byte. A line break would upset the count of
// drawn lines, and a tab moves the cursor although `display_width` counts control characters as
// zero columns. Bytes of multi-byte UTF-8 characters are 0x80 or above, so they are never hit.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

}  // namespace

std::string PromptError::debug() const {
  const char* kind_name = kind == Kind::NotATerminal ? "NotATerminal"
                          : kind == Kind::Aborted    ? "Aborted"
                          : kind == Kind::NoItems    ? "NoItems"
                                                     : "Io";
  return fmt::format("PromptError {{ kind: {}, message: {} }}", kind_name, debug_quote(message));
}

std::expected<bool, PromptError> confirm(std::string_view prompt, bool default_yes,
                                         PromptTerminal terminal) {
  Session s(terminal);
  if (auto ok = s.open(); !ok) return std::unexpected(ok.error());
  const std::string question = one_line(prompt);
  s.write(fmt::format("{}{}{} {} ", kClearLine, kAsk, question, default_yes ? "(Y/n)" : "(y/N)"));
  for (;;) {
    auto key = s.read_key();
    if (!key) return std::unexpected(key.error());
    // Stays empty for a key that is no answer; the loop then reads the next key and leaves the
    // question on screen untouched.
    std::optional<bool> answer;
    switch (key->key) {
      case Key::Enter:
        answer = default_yes;
        break;
      case Key::Char:
        if (key->text == "y" || key->text == "Y") answer = true;
        if (key->text == "n" || key->text == "N") answer = false;
        break;
      case Key::Escape:
      case Key::Interrupt:
      case Key::EndOfInput:
        s.cancelled();
        s.write(fmt::format("{}{}{}\n", kClearLine, kFailed, question));
        return std::unexpected(aborted());
      default:
        break;
    }
    if (answer) {
      s.write(
          fmt::format("{}{}{} \u00B7 {}\n", kClearLine, kDone, question, *answer ? "yes" : "no"));
      return *answer;
    }
  }
}

std::expected<std::string, PromptError> input(std::string_view prompt,
                                              std::optional<std::string> default_value,
                                              const InputValidator& validate,
                                              PromptTerminal terminal) {
  Session s(terminal);
  if (auto ok = s.open(); !ok) return std::unexpected(ok.error());
  const std::string question = one_line(prompt);
  const std::string head =
      default_value ? fmt::format("{} ({})", question, one_line(*default_value)) : question;
  // The whole answer as typed; `draw` shortens only its view of it, never this string.
  std::string typed;
  bool error_shown = false;
  const auto draw = [&] {
    // Only the end of a long answer is shown, so the line never wraps.
    const std::string lead = fmt::format("{}{} \u203A ", kAsk, head);
    const unsigned cols = s.columns();
    std::string_view shown = typed;
    const std::size_t lead_width = display_width(lead);
    // What is left after the lead and one free column. With the prompt `Name` and no default the
    // lead takes 2 + 4 + 3 = 9 columns, so 80 columns leave 70 for the answer. A lead that fills
    // the line leaves 0, and then no typed text is shown.
    const std::size_t room = cols > lead_width + 1 ? cols - lead_width - 1 : 0;
    while (display_width(shown) > room && !shown.empty()) {
      std::size_t pos = 0;
      // Moves `pos` past the first character, so that the front is trimmed by whole characters and
      // not in the middle of one.
      decode_utf8(shown, pos);
      shown.remove_prefix(pos);
    }
    s.write(fmt::format("{}{}{}", kClearLine, fit(lead, cols), shown));
  };
  const auto finish = [&](std::string_view marker, std::string_view answer) {
    std::string text = fmt::format("{}{}{}", kClearLine, marker, question);
    if (!answer.empty()) text += fmt::format(" \u00B7 {}", one_line(answer));
    // Erases from the cursor to the end of the screen, which removes a validator's message still
    // standing on the line below.
    if (error_shown) text += "\x1b[J";
    s.write(text + "\n");
  };
  draw();
  for (;;) {
    auto key = s.read_key();
    if (!key) return std::unexpected(key.error());
    switch (key->key) {
      case Key::Char:
        typed += key->text;
        break;
      case Key::Backspace:
        if (!typed.empty()) {
          // Drop the last whole UTF-8 character.
          std::size_t cut = typed.size() - 1;
          while (cut > 0 && (static_cast<unsigned char>(typed[cut]) & 0xC0) == 0x80) --cut;
          // `cut` has stepped back over continuation bytes (10xxxxxx) to the character's first
          // byte. For `é`, bytes C3 A9, it moves from A9 to C3 and both go.
          typed.erase(cut);
        }
        break;
      case Key::Enter: {
        // The default replaces only an empty answer and goes through the validator like typed
        // text. After a rejection `typed` is kept, so the user can go on editing it.
        std::string answer = typed.empty() && default_value ? *default_value : typed;
        if (validate) {
          if (auto problem = validate(answer)) {
            // The message goes on the line below; the cursor comes back to the answer.
            s.write(fmt::format("\r\n\x1b[2K{}{}\x1b[1A", kFailed,
                                fit(one_line(*problem), std::max(s.columns(), 3u) - 2)));
            error_shown = true;
            draw();
            continue;
          }
        }
        finish(kDone, answer);
        return answer;
      }
      case Key::Escape:
      case Key::Interrupt:
      case Key::EndOfInput:
        s.cancelled();
        finish(kFailed, "");
        return std::unexpected(aborted());
      default:
        continue;
    }
    draw();
  }
}

std::expected<std::size_t, PromptError> select(std::string_view prompt,
                                               std::span<const std::string> items,
                                               std::optional<std::size_t> initial,
                                               PromptTerminal terminal) {
  if (items.empty()) {
    return std::unexpected(PromptError{PromptError::Kind::NoItems, "there is nothing to choose"});
  }
  Session s(terminal);
  if (auto ok = s.open(); !ok) return std::unexpected(ok.error());
  const std::string question = one_line(prompt);
  std::optional<std::size_t> active;
  // An index outside the list counts as no initial choice, so `active` is always empty or a valid
  // index.
  if (initial && *initial < items.size()) active = *initial;
  // The list leaves room for the question line and the cursor's line.
  const std::size_t room = s.rows() > 2 ? s.rows() - 2 : 1;
  // Fixed for the whole selection: 24 rows leave room for 22 entries, and a shorter list uses just
  // its own length. It is at least 1, as an empty list was turned away above.
  const std::size_t page = std::min(items.size(), room);
  std::size_t top = 0;
  std::size_t drawn = 0;  // lines below the question line from the last drawing

  // Moves back to the question line and erases everything drawn since.
  const auto rewind = [&] {
    // Relies on the cursor resting on the last list line, `drawn` lines below the question. Before
    // the first drawing `drawn` is 0 and the cursor does not move up.
    std::string text = "\r";
    if (drawn > 0) text += fmt::format("\x1b[{}A", drawn);
    text += "\x1b[J";
    return text;
  };
  const auto draw = [&] {
    const unsigned cols = s.columns();
    if (active) {
      // Scrolls just far enough to show the active entry. With 30 items and a page of 22, going Up
      // from entry 0 wraps to 29 and sets `top` to 29 + 1 - 22 = 8, showing 8 to 29. `top + page`
      // thus never passes the end of `items`, which the loop below depends on.
      if (*active < top) top = *active;
      if (*active >= top + page) top = *active + 1 - page;
    }
    std::string text = rewind();
    text += fit(fmt::format("{}{} (\u2191/\u2193 to move, Enter to choose)", kAsk, question), cols);
    for (std::size_t i = top; i < top + page; ++i) {
      const bool on = active && *active == i;
      text += "\r\n";
      text += fit(fmt::format("{}{}", on ? kPointer : "  ", one_line(items[i])), cols);
    }
    drawn = page;
    s.write(text);
  };
  draw();
  for (;;) {
    auto key = s.read_key();
    if (!key) return std::unexpected(key.error());
    Key k = key->key;
    if (k == Key::Char && key->text == "k") k = Key::Up;
    if (k == Key::Char && key->text == "j") k = Key::Down;
    switch (k) {
      case Key::Up:
        // Wraps from the first entry to the last; with nothing marked yet, Up starts at the last
        // entry and Down at the first.
        active = !active || *active == 0 ? items.size() - 1 : *active - 1;
        draw();
        break;
      case Key::Down:
        active = !active || *active + 1 == items.size() ? 0 : *active + 1;
        draw();
        break;
      case Key::Enter:
        if (active) {
          s.write(fmt::format("{}{}{} \u00B7 {}\n", rewind(), kDone, question,
                              one_line(items[*active])));
          return *active;
        }
        break;
      case Key::Escape:
      case Key::Interrupt:
      case Key::EndOfInput:
        s.cancelled();
        s.write(fmt::format("{}{}{}\n", rewind(), kFailed, question));
        return std::unexpected(aborted());
      default:
        break;
    }
  }
}

}  // namespace qm::support
