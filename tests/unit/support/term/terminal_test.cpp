/*
 * Checks the terminal helpers, mostly by the exact bytes they emit, so a changed escape sequence
 * or drawing order shows up as a different string. Line, countdown and spinner output goes into a
 * Capture, whose mutex lets a spinner's ticker thread and the test share it. Prompts run on a
 * pseudo-terminal: a test queues keys with type(), calls the prompt on the same thread, then reads
 * the drawing with screen(). The signal tests change process-wide dispositions or fork a child,
 * and the browser tests run small scripts from a temporary directory.
 */
#include "support/term/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/browser.hpp"
#include "support/clock.hpp"
#include "support/term/display_width.hpp"
#include "support/term/prompt.hpp"
#include "support/term/spinner.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qm::support;

// --- display width ---

TEST(DisplayWidth, CountsColumnsAsATerminalDoes) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"\u00e9", 1},                      // precomposed é
      {"e\u0301", 1},                     // e + combining acute
      {"a\u0308\u0323", 1},               // two combining marks
      {"\u4e16\u754c", 4},                // CJK ideographs
      {"\uff21\uff22", 4},                // fullwidth Latin
      {"\uff71", 1},                      // halfwidth katakana
      {"\ud55c\uae00", 4},                // Hangul syllables
      {"\u1100\u1161\u11a8", 2},          // conjoining jamo: leading wide, vowel and final zero
      {"\u1100\ud7b0", 2},                // an archaic vowel of the extended jamo too
      {"\ua960\u1161\ud7cb", 2},          // and an archaic leading and final consonant
      {"\u0600\u0661", 2},                // a sign spanning the digits after it, and a digit
      {"\u4dc0\u3248", 4},                // hexagram, circled number: wide in the C library
      {"\U0001F680", 2},                  // emoji
      {"\U0001F468\u200D\U0001F469", 4},  // joiner itself takes nothing
      {"a\u200bb", 2},                    // zero-width space
      {"\u00ad", 1},                      // soft hyphen shows
      {"\t\x1b", 0},                      // control characters
      {"\U00020000", 2},                  // CJK extension B
      {"\u0378\U00050000", 2},            // unassigned: one column each
      {"\ufa6e\U0002fff0", 4},            // unassigned in the ideographic ranges: wide
      {"\xff\xfe", 2},                    // invalid bytes: one column each
      {"\xe4\xb8", 2},                    // truncated sequence
      {"\xc0\xaf", 2},                    // overlong encoding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
  }
}

// The C library's wcwidth is what terminals such as tmux lay text out by: every character it
// gives a width has that width here too. Those it gives none (controls, separators, unassigned
// code points) are escaped, or unknown to a terminal alike.
TEST(DisplayWidth, EveryCharacterAsTheCLibraryMeasuresIt) {
  // Copied into a string because the next setlocale call may overwrite the storage the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  int differences = 0;
  // Stops after 20 differences, so a wholly wrong table does not flood the log with a failure per
  // code point.
  for (char32_t c = 0x20; c <= 0x10FFFF && differences < 20; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const int libc = ::wcwidth(static_cast<wchar_t>(c));
    // wcwidth returns -1 for what it cannot print, and those code points are left out of the
    // comparison.
    if (libc >= 0 && char_width(c) != libc) {
      ++differences;
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << ": " << char_width(c)
                    << ", the C library " << libc;
    }
  }
  std::setlocale(LC_CTYPE, before.c_str());
}

// A wide character that does not fit whole is dropped, even if that leaves a column unused: three
// columns hold one ideograph of two. A combining mark takes no column, so it stays with its base
// when the limit is already reached.
TEST(DisplayWidth, TruncateNeverSplitsACharacter) {
  EXPECT_EQ(truncate_to_width("hello", 3), "hel");
  EXPECT_EQ(truncate_to_width("\u4e16\u754c!", 3), "\u4e16");
  EXPECT_EQ(truncate_to_width("\u4e16\u754c!", 4), "\u4e16\u754c");
  EXPECT_EQ(truncate_to_width("e\u0301x", 1), "e\u0301");
  EXPECT_EQ(truncate_to_width("abc", 10), "abc");
  EXPECT_EQ(truncate_to_width("abc", 0), "");
}

// --- line writes ---

struct Capture {
  // Guards writes, which a spinner's ticker thread may append to while the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> writes;

  // The returned function keeps a pointer to this Capture, so the Capture has to outlive whatever
  // draws into it. The tests declare it before the spinner, which is therefore destroyed first.
  TextSink sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      writes.emplace_back(text);
      changed.notify_all();
    };
  }
  // Takes the mutex itself, so a caller must not already hold it: std::mutex cannot be locked
  // twice by one thread.
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
};

TEST(TerminalLines, TransientAndStatusLinesOnAndOffATerminal) {
  Capture on, off;
  write_transient_line("a", true, on.sink());
  write_transient_line("b", true, on.sink());
  write_status_line("done", true, on.sink());
  write_transient_line("a", false, off.sink());
  write_status_line("done", false, off.sink());
  // On a terminal each write returns to column one and erases the line first, and only the status
  // line ends it. Off a terminal both kinds become plain lines without escapes.
  EXPECT_EQ(on.all(), "\r\x1b[2Ka\r\x1b[2Kb\r\x1b[2Kdone\n");
  EXPECT_EQ(off.all(), "a\ndone\n");
}

TEST(Countdown, RedrawsEachSecondAndClearsAtTheEnd) {
  const auto text = [](int n) {
    return "Opening the browser in " + std::to_string(n) + " " + std::string(seconds_unit(n)) +
           "...";
  };
  ManualClock clock;
  Capture on;
  countdown(3, text, true, clock, true, on.sink());
  EXPECT_EQ(on.all(),
            "\r\x1b[2KOpening the browser in 3 seconds..."
            "\r\x1b[2KOpening the browser in 2 seconds..."
            "\r\x1b[2KOpening the browser in 1 second..."
            "\r\x1b[2K");
  // The clock records the requested sleeps, so the pauses can be checked one by one. There are
  // three for a count of three: the last number also stays up for a second before the line is
  // cleared.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{1s, 1s, 1s}));

  Capture off;
  countdown(2, text, false, clock, true, off.sink());
  EXPECT_EQ(off.all(),
            "Opening the browser in 2 seconds...\n"
            "Opening the browser in 1 second...\n");
}

// --- spinner ---

Spinner::Options manual_spinner(Capture& capture, unsigned width = 80) {
  // A zero interval leaves the frames to explicit calls, which is what makes exact output
  // comparable. Tests of the ticker thread raise it to 1ms afterwards.
  Spinner::Options options;
  options.tick_interval = 0ms;
  options.out = capture.sink();
  options.width = width;
  return options;
}

TEST(Spinner, DrawsTicksMessagesAndClears) {
  Capture c;
  {
    Spinner spinner("Waiting for sandbox to start...", manual_spinner(c));
    spinner.tick();
    // A new message redraws at once but keeps the current frame: the glyph stays at the second
    // one, which only tick() had moved on to.
    spinner.set_message("Still waiting");
    spinner.finish_and_clear();
    spinner.tick();  // nothing after the end
    spinner.set_message("late");
  }
  EXPECT_EQ(c.all(),
            "\r\x1b[2K\u280b Waiting for sandbox to start..."
            "\r\x1b[2K\u2819 Waiting for sandbox to start..."
            "\r\x1b[2K\u2819 Still waiting"
            "\r\x1b[2K");
}

TEST(Spinner, CyclesTheFirstNineFramesAndEndsOnTheLast) {
  Capture c;
  Spinner spinner("m", manual_spinner(c));
  // The constructor draws the first frame, so nine ticks make ten drawings and the tenth is back
  // at the first glyph. The glyph used by finish_with_message is not part of this cycle.
  for (int i = 0; i < 9; ++i) spinner.tick();
  spinner.finish_with_message("done");
  std::string expected;
  const std::string_view order[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                    "\u2834", "\u2826", "\u2827", "\u2807", "\u280b"};
  for (auto t : order) expected += "\r\x1b[2K" + std::string(t) + " m";
  expected += "\r\x1b[2K\u280f done\n";
  EXPECT_EQ(c.all(), expected);
}

TEST(Spinner, KeepsItsLineNarrowerThanTheTerminal) {
  Capture c;
  Spinner spinner("\u4e16\u754c\u4e16\u754c", manual_spinner(c, 8));
  spinner.finish_and_clear();
  // Seven columns at most: tick, blank and two wide characters (the third would need 9).
  EXPECT_EQ(c.writes.front(), "\r\x1b[2K\u280b \u4e16\u754c");
}

TEST(Spinner, PrintlnWritesAboveTheSpinner) {
  Capture c;
  Spinner spinner("m", manual_spinner(c));
  spinner.println("a warning");
  spinner.finish_and_clear();
  // println erases the spinner's line, writes the text with a newline, and draws the same frame
  // again below it.
  EXPECT_EQ(c.all(), "\r\x1b[2K\u280b m\r\x1b[2Ka warning\n\r\x1b[2K\u280b m\r\x1b[2K");
}

TEST(Spinner, DisabledDrawsNothing) {
  Capture c;
  auto options = manual_spinner(c);
  options.enabled = false;
  Spinner spinner("m", options);
  spinner.tick();
  spinner.set_message("n");
  spinner.finish_with_message("done");
  EXPECT_EQ(c.all(), "");
  // The message is still kept up to date while drawing is off, so a caller can read the final text
  // either way.
  EXPECT_EQ(spinner.message(), "done");
}

TEST(Spinner, TickerThreadAdvancesOnItsOwn) {
  Capture c;
  auto options = manual_spinner(c);
  options.tick_interval = 1ms;
  Spinner spinner("m", options);
  {
    // The predicate reads writes, so the lock is needed here; wait_for releases it while waiting,
    // which lets the ticker thread get into the sink.
    std::unique_lock lock(c.mutex);
    // Waits for drawn frames, not for time; the limit only guards against a hang.
    ASSERT_TRUE(c.changed.wait_for(lock, 30s, [&] { return c.writes.size() >= 4; }));
  }
  // Has to come after the block above has released the mutex, since clearing the line goes through
  // the sink, which locks it too.
  spinner.finish_and_clear();
  const std::string all = c.all();
  EXPECT_NE(all.find("\u2819 m"), std::string::npos);
  // The clearing sequence is five bytes long: carriage return, escape, and the three characters
  // after it.
  EXPECT_EQ(all.substr(all.size() - 5), "\r\x1b[2K");
  // Reads writes without the mutex, which relies on the ticker thread drawing nothing more once
  // finish_and_clear has returned.
  const std::size_t before = c.writes.size();
  spinner.tick();
  EXPECT_EQ(c.writes.size(), before);
}

TEST(Spinner, StopsWhileItsOwnerWaitsToWriteALine) {
  // The kept text waits for a terminal nobody reads, with the owner's thread in that write; an
  // interrupt's clean-up finishes the spinner from another thread without waiting for it, and
  // its clearing is the last frame.
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false;
  bool open = false;
  std::vector<std::string> drawn;
  Capture unused;
  auto options = manual_spinner(unused);
  options.tick_interval = 1ms;
  // The first function receives text that is to stay, the second the frames that get overwritten.
  // Only the first one blocks here, standing in for a full terminal.
  options.out = ProgressSink(
      [&](std::string_view) {
        std::unique_lock lock(mutex);
        writing = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the frame function and the test thread can still take it
        // while the owner is stuck here.
        changed.wait(lock, [&] { return open; });
      },
      [&](std::string_view text) {
        std::lock_guard lock(mutex);
        drawn.emplace_back(text);
      });
  Spinner spinner("m", options);
  std::thread owner([&] { spinner.println("a warning"); });
  {
    std::unique_lock lock(mutex);
    // Makes sure println is really inside the blocked write before the spinner is finished;
    // otherwise the two calls could simply run one after the other.
    changed.wait(lock, [&] { return writing; });
  }
  // The write is released only further down, so a finish that waited for the owner's println would
  // hang the test here.
  spinner.finish_and_clear();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back(), "\r\x1b[2K");
    open = true;
  }
  changed.notify_all();
  owner.join();
  std::lock_guard lock(mutex);
  // println normally redraws the spinner after its text. Once released, it has to notice that the
  // spinner has ended and leave the cleared line alone; joining the owner first gives it the
  // chance to get this wrong.
  EXPECT_EQ(drawn.back(), "\r\x1b[2K") << "a frame after the clearing";
}

TEST(ProgressStyles, DownloadBarAndByteUnits) {
  // Below 1024 the count is shown as whole bytes, above it with two decimals: 1536 / 1024 gives
  // 1.50 KiB. The ull suffix matters for 5 << 30, which does not fit a 32-bit int.
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.00 KiB");
  EXPECT_EQ(format_bytes(1536), "1.50 KiB");
  EXPECT_EQ(format_bytes(5ull << 30), "5.00 GiB");
  EXPECT_EQ(format_eta(0s), "0s");
  EXPECT_EQ(format_eta(59s), "59s");
  // Only the largest unit is shown and the rest is dropped: 125 s is 2 minutes and 5 seconds, 7300
  // s is 2 hours and 100 seconds.
  EXPECT_EQ(format_eta(125s), "2m");
  EXPECT_EQ(format_eta(7300s), "2h");

  ProgressState state{"\u280b", "pack-1", 1024, 3072, 2s};
  // 1024 bytes in 2 s make 512 B/s, and the 2048 bytes still to come take 4 s at that rate.
  EXPECT_EQ(download_bar_style(state), "\u280b 1.00 KiB/3.00 KiB (512 B/s, eta 4s) pack-1");
  EXPECT_EQ(spinner_style(state), "\u280b pack-1");
}

// --- prompts on a pseudo-terminal ---

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // The slave side can be opened only after both grantpt and unlockpt have succeeded on the
    // master.
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    winsize ws{};
    // A small window on purpose: the select test with a long list counts on 40 columns and six
    // rows.
    ws.ws_col = 40;
    ws.ws_row = 6;
    ::ioctl(slave_, TIOCSWINSZ, &ws);
    // Typed-ahead keys are taken in key mode already, as a user's would be after the
    // prompt switched the terminal.
    auto raw = RawMode::enter(slave_, RawMode::Kind::Keys);
    ASSERT_TRUE(raw);
    raw_.emplace(std::move(*raw));
  }
  void TearDown() override {
    // Goes first, so that the terminal's mode is put back while its descriptor is still open.
    raw_.reset();
    ::close(slave_);
    ::close(master_);
  }

  // The bytes wait in the terminal's input queue until a prompt reads them, so no second thread is
  // needed. Keys have to be typed before the prompt is called, and must include one that ends it,
  // or the call blocks.
  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Everything the prompt drew so far.
  std::string screen() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // A zero timeout takes what is already there and never waits. Reading also uses it up, so a
    // later call returns only what was drawn since.
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  PromptTerminal term() const { return {slave_, slave_}; }

  int master_ = -1;
  int slave_ = -1;
  // Optional because the mode can be entered only once SetUp has opened the terminal.
  std::optional<RawMode> raw_;
};

TEST_F(Pty, ConfirmKeys) {
  struct Case {
    bool default_yes;
    std::string_view keys;
    std::optional<bool> answer;  // nothing: aborted
  };
  const Case cases[] = {
      {true, "y", true},
      {true, "N", false},
      {true, "\r", true},
      {false, "\r", false},
      {false, "xzY", true},
      {true, "\x03", std::nullopt},
      {true, "\x1b", std::nullopt},
      {true, "\x1b[Ay", true},  // an arrow key is ignored, not read as Esc
  };
  for (const auto& c : cases) {
    type(c.keys);
    auto answer = confirm("Is this correct?", c.default_yes, term());
    // Tests whether an answer is expected at all, not whether it is yes: a row expecting false
    // also takes this branch.
    if (c.answer) {
      ASSERT_TRUE(answer) << c.keys;
      EXPECT_EQ(*answer, *c.answer) << c.keys;
    } else {
      ASSERT_FALSE(answer) << c.keys;
      EXPECT_EQ(answer.error().kind, PromptError::Kind::Aborted);
    }
  }
  const std::string drawn = screen();
  EXPECT_NE(drawn.find("? Is this correct? (Y/n) "), std::string::npos);
  EXPECT_NE(drawn.find("? Is this correct? (y/N) "), std::string::npos);
  EXPECT_NE(drawn.find("\u2714 Is this correct? \u00b7 no\r\n"), std::string::npos);
}

TEST_F(Pty, InputEditingDefaultAndValidation) {
  // The first delete removes both bytes of the é and the second removes b, so typing c leaves
  // "ac". The literal is split because a hex escape takes in all hex digits that follow, and c is
  // one.
  type(
      "ab\xc3\xa9\x7f\x7f"
      "c\r");
  auto answer = input("Name", std::nullopt, {}, term());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ac");

  type("\r");
  answer = input("Root", "/srv/app", {}, term());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "/srv/app");
  // Enter on an empty line takes the default; the question's line is then erased and replaced by
  // the summary.
  EXPECT_NE(screen().find("? Root (/srv/app) \u203a \r\x1b[2K\u2714 Root \u00b7 /srv/app"),
            std::string::npos);

  int asked = 0;
  const InputValidator not_empty = [&](std::string_view a) -> std::optional<std::string> {
    ++asked;
    if (a.empty()) return "an answer is required";
    return std::nullopt;
  };
  type("\rok\r");
  answer = input("Name", std::nullopt, not_empty, term());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ok");
  // The validator sees the empty answer, its message is shown, and the same prompt goes on to read
  // "ok": two calls within one input().
  EXPECT_EQ(asked, 2);
  EXPECT_NE(screen().find("\u2718 an answer is required"), std::string::npos);

  // Esc aborts even though text was typed and a default exists; neither is returned.
  type("abc\x1b");
  answer = input("Name", "x", {}, term());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, PromptError::Kind::Aborted);
}

TEST_F(Pty, SelectNeedsAMoveAndWrapsAround) {
  const std::vector<std::string> items = {"alpha (a1)", "beta (b1)", "gamma (g1)"};
  struct Case {
    std::string_view keys;
    std::optional<std::size_t> initial;
    std::size_t chosen;
  };
  // Without an initial entry nothing is marked, so the first Down marks entry 0 and the second
  // entry 1, while a first Up marks the last. In "jjjk" the mark goes 0, 1, 2 and back to 1. From
  // an initial 2, Down wraps to 0.
  const Case cases[] = {
      {"\x1b[B\x1b[B\r", std::nullopt, 1},
      {"\r\r\x1b[A\r", std::nullopt, 2},  // Enter does nothing before a move
      {"jjjk\r", std::nullopt, 1},
      {"\x1bOB\r", std::nullopt, 0},  // application-mode arrow
      {"\r", 2, 2},
      {"\x1b[B\r", 2, 0},
  };
  for (const auto& c : cases) {
    type(c.keys);
    auto chosen = select("Select an organization", items, c.initial, term());
    ASSERT_TRUE(chosen) << c.keys;
    EXPECT_EQ(*chosen, c.chosen) << c.keys;
  }
  const std::string drawn = screen();
  EXPECT_NE(drawn.find("\u276f beta (b1)"), std::string::npos);
  EXPECT_NE(drawn.find("\u2714 Select an organization \u00b7 alpha (a1)"), std::string::npos);
}

TEST_F(Pty, SelectAbortsAndRefusesAnEmptyList) {
  const std::vector<std::string> items = {"a", "b"};
  for (std::string_view keys : {"\x1b", "\x03", "\x04"}) {
    type(keys);
    auto chosen = select("Pick", items, std::nullopt, term());
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().kind, PromptError::Kind::Aborted);
    EXPECT_EQ(chosen.error().text(), "the prompt was cancelled");
  }
  // No keys are queued for this call, so the empty list has to be refused before the prompt tries
  // to read.
  auto none = select("Pick", std::vector<std::string>{}, std::nullopt, term());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, PromptError::Kind::NoItems);
}

TEST_F(Pty, SelectShowsAWindowOfTheListAndCutsLongLines) {
  std::vector<std::string> items;
  for (int i = 0; i < 20; ++i) items.push_back("item-" + std::to_string(i));
  items.push_back(std::string(100, 'w'));
  type("\x1b[A\r");
  auto chosen = select("Pick", items, std::nullopt, term());
  ASSERT_TRUE(chosen);
  // The first Up jumps to the last of the 21 entries, the long one added after item-19.
  EXPECT_EQ(*chosen, 20u);
  const std::string drawn = screen();
  // Six rows: the question and four entries, so the first entries scroll away.
  EXPECT_NE(drawn.find("  item-3\r"), std::string::npos);
  // The first window shows item-0 to item-3 and the jump moves straight to the last four entries,
  // so this one is never drawn. Names such as item-14 do not contain the searched text.
  EXPECT_EQ(drawn.find("item-4"), std::string::npos);
  EXPECT_NE(drawn.find("  item-17\r"), std::string::npos);
  // The marked entry is cut to 39 columns so that it cannot wrap.
  EXPECT_NE(drawn.find("\u276f " + std::string(37, 'w') + "\r"), std::string::npos);
}

TEST(Prompt, FailsAtOnceWithoutATerminal) {
  // Both ends are valid descriptors, so the refusal comes from their not being a terminal. Nothing
  // is written to the pipe and its write end stays open, so a prompt that tried to read would
  // block.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const PromptTerminal pipe_in{fds[0], fds[1]};
  auto yes = confirm("Is this correct?", true, pipe_in);
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().kind, PromptError::Kind::NotATerminal);
  EXPECT_EQ(yes.error().text(), "standard input is not a terminal");
  const std::vector<std::string> items = {"a"};
  EXPECT_FALSE(select("Pick", items, std::nullopt, pipe_in));
  EXPECT_FALSE(input("Name", std::nullopt, {}, pipe_in));
  ::close(fds[0]);
  ::close(fds[1]);
}

// --- terminal put back by an ending signal ---

struct PtyPair {
  // A failed step leaves slave at -1. Since it is opened only through a working master, the tests
  // need to check slave alone.
  PtyPair() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
      slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~PtyPair() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  int master = -1;
  int slave = -1;
};

// Does nothing; it only provides an address that differs from SIG_DFL and SIG_IGN.
void other_handler(int) {}

// Returns the current handler. Passing a null new action makes sigaction report the disposition
// without changing it.
void (*handler_of(int signo))(int) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current.sa_handler;
}

TEST(RawModeSignals, CatchesOnlyDefaultDispositionsAndKeepsLaterOnes) {
  PtyPair pty;
  ASSERT_GE(pty.slave, 0);
  // One signal is ignored, one has a handler and one is at its default, so the three cases are
  // checked with a single RawMode. The old dispositions are kept because they belong to the whole
  // test process.
  auto old_hup = ::signal(SIGHUP, SIG_IGN);
  auto old_int = ::signal(SIGINT, other_handler);
  auto old_term = ::signal(SIGTERM, SIG_DFL);
  {
    auto raw = RawMode::enter(pty.slave, RawMode::Kind::Keys);
    ASSERT_TRUE(raw);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(handler_of(SIGINT), other_handler);
    EXPECT_NE(handler_of(SIGTERM), SIG_DFL);
    // A handler installed meanwhile (a session's own listener) stays after the restore.
    ::signal(SIGTERM, other_handler);
  }
  EXPECT_EQ(handler_of(SIGTERM), other_handler);
  ::signal(SIGTERM, SIG_DFL);
  { ASSERT_TRUE(RawMode::enter(pty.slave, RawMode::Kind::Full)); }
  // Here nobody replaced the handler while the mode was active, so leaving the block must bring
  // the default back, unlike the case before.
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
  ::signal(SIGHUP, old_hup);
  ::signal(SIGINT, old_int);
  ::signal(SIGTERM, old_term);
}

TEST(RawModeSignals, EndingSignalPutsTheTerminalBackAndEndsTheProcess) {
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    // A new terminal per signal, so settings left behind by one round cannot affect the next.
    PtyPair pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    // The child inherits the open slave descriptor, so both processes act on the same terminal and
    // the parent can see what the child left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sets the default disposition first, since RawMode leaves other ones alone. It
    // leaves only through the signal or _exit, so it never returns into the test runner or runs
    // the parent's exit handlers.
    if (child == 0) {
      ::signal(signo, SIG_DFL);
      auto raw = RawMode::enter(pty.slave, RawMode::Kind::Full);
      if (!raw) ::_exit(2);
      ::raise(signo);
      ::_exit(3);  // the signal did not end the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Restoring the terminal and then exiting normally would not do: the child must die of the
    // signal itself, so that whoever waits for it sees the real cause. Exit status 2 means raw
    // mode failed, 3 that the signal was survived.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signo);
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
  }
}

// --- browser ---

TEST(Browser, RecognisesWsl) {
  // Either text is enough on its own, and the upper or lower case of "microsoft" makes no
  // difference.
  EXPECT_TRUE(looks_like_wsl("5.15.90.1-microsoft-standard-WSL2\n", ""));
  EXPECT_TRUE(looks_like_wsl("4.4.0-19041-Microsoft\n", ""));
  EXPECT_TRUE(looks_like_wsl("", "Linux version 5.15 (gcc) #1 SMP WSL2"));
  EXPECT_FALSE(looks_like_wsl("6.1.0-18-amd64\n", "Linux version 6.1.0-18-amd64 (Debian)"));
}

TEST(Browser, LaunchersInOrder) {
  using L = std::vector<std::vector<std::string>>;
  EXPECT_EQ(browser_launchers(false),
            (L{{"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}}));
  EXPECT_EQ(browser_launchers(true).front(), (std::vector<std::string>{"wslview"}));
  // wslview is put in front of the four launchers of the plain list, which stay as fallbacks.
  EXPECT_EQ(browser_launchers(true).size(), 5u);
}

class BrowserDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters.
    char tmpl[] = "/tmp/qm-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates an executable script that appends one "name|argument" line per argument to the shared
  // log and exits with the given status. An address split into two arguments would thus show as
  // two lines.
  void launcher(const std::string& name, int status) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|%s\\n' " << name
                        << " \"$a\" >> " << dir_ << "/log; done\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // Returns an empty string if no launcher has run yet, as the log file does not exist then.
  std::string log() {
    std::ifstream in(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(BrowserDir, WslPrefersWslviewAndUrlStaysOneArgument) {
  launcher("wslview", 0);
  launcher("xdg-open", 0);
  // The blank, semicolon and $( ) would be split or expanded if the address passed through a
  // shell; the log must show them unchanged.
  const std::string url = "https://h/login?code=a b;$(id)";
  ASSERT_TRUE(open_url(url, {.wsl = true, .search_path = dir_}));
  EXPECT_EQ(log(), "wslview|" + url + "\n");
  ASSERT_TRUE(open_url("https://x/", {.wsl = false, .search_path = dir_}));
  // The log keeps growing over both calls. The first stopped after wslview succeeded, and the
  // second skipped wslview although it is in the directory.
  EXPECT_EQ(log(), "wslview|" + url + "\nxdg-open|https://x/\n");
}

TEST_F(BrowserDir, FailureStopsTheSearchAndNothingFoundIsAnError) {
  // xdg-open and gio are absent and get passed over, but gnome-open is found and fails. That ends
  // the search, so kde-open leaves no line in the log.
  launcher("gnome-open", 4);
  launcher("kde-open", 0);
  auto r = open_url("https://x/", {.wsl = false, .search_path = dir_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gnome-open exited with status 4");
  EXPECT_EQ(log(), "gnome-open|https://x/\n");

  auto none = open_url("https://x/", {.wsl = true, .search_path = dir_ + "/missing"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no program to open a web browser was found");
  // A launcher could take "-n" for an option. This text and the one with a line break are refused
  // before a program starts, which the unchanged log below confirms.
  EXPECT_FALSE(open_url("-n", {.wsl = false, .search_path = dir_}));
  EXPECT_FALSE(open_url("https://x/\n--x", {.wsl = false, .search_path = dir_}));
  EXPECT_EQ(log(), "gnome-open|https://x/\n");
}

}  // namespace
