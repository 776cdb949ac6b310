#pragma once

// The shape nearly every event of a process run has, read straight from the receive buffer
// on the fast JSON cursor: inline, so that the relay's loop over a piece is compiled as one.

#include <optional>

#include "cli/commands/sbx/shared/exec_events.hpp"
#include "support/json/json_cursor.hpp"

namespace qm::cli::sbx {

// The shape nearly every event has, {"line":"…","timestamp":N,"stream":"stdout"} (or
// "stderr"), read at the start of [p, end) as `read_exec_event` would read it, its line
// checked as UTF-8. The line is written decoded at `out`, which must have room for `end - p`
// bytes. Any other text gives none, and `read_exec_event` decides.
struct UsualEvent {
  const char* next;      // the byte after the event's closing brace
  ExecEvent::Kind kind;  // Stdout or Stderr
  char* line_end;        // the end of the line written at `out`
};

[[gnu::always_inline]] inline std::optional<UsualEvent> read_usual_event(const char* p,
                                                                         const char* end,
                                                                         char* out) {
  support::JsonScanner c(p, end);
  char* line_end = out;
  if (!c.fixed(R"({"line":")") || !c.string_into(line_end) || !c.fixed(R"(,"timestamp":)") ||
      !c.small_integer()) {
    return std::nullopt;
  }
  if (c.fixed(R"(,"stream":"stdout"})")) {
    return UsualEvent{c.pos(), ExecEvent::Kind::Stdout, line_end};
  }
  if (c.fixed(R"(,"stream":"stderr"})")) {
    return UsualEvent{c.pos(), ExecEvent::Kind::Stderr, line_end};
  }
  return std::nullopt;
}

}  // namespace qm::cli::sbx
