#pragma once

// Python's string operations on UTF-8 text, as the template language exposes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/template/value.hpp"

namespace qm::support::tmpl {

// Parts of a text, as views into it; charged to the budget, as a text of many short parts
// takes more room in views than in bytes.
using Views = std::vector<std::string_view, Charged<std::string_view>>;

bool is_space_slow(std::string_view s, std::size_t pos, std::size_t& next);
// Whether a Python white-space character starts at `pos`; `next` is where it ends.
inline bool is_space_at(std::string_view s, std::size_t pos, std::size_t& next) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c >= 0x80) return is_space_slow(s, pos, next);
  next = pos + 1;
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}
// The first `needle` in `hay` at or after `from` (npos if none), in time linear in both: the
// library's search compares anew from every start, quadratic for a long needle of repeats.
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from = 0);
// strip/lstrip/rstrip: with no characters given, white space. The result is a view into `s`.
std::string_view py_strip(std::string_view s, const std::optional<std::string>& chars, bool left,
                          bool right);
// split/rsplit: with no separator, runs of white space; `max` < 0 means no limit. The parts
// are views into `s`.
Views py_split(std::string_view s, const std::optional<std::string>& sep, std::int64_t max,
               bool from_right);
std::string py_replace(std::string_view s, std::string_view old, std::string_view repl,
                       std::int64_t count);
// The size limit's error when that replacement would pass it.
std::optional<std::string> replace_too_large(std::string_view s, std::string_view old,
                                             std::string_view repl, std::int64_t count);
std::string py_capitalize(std::string_view s);
std::string py_title(std::string_view s);  // str.title()
// str.splitlines() one line at a time: `line` is called with each, a view into `s`, and
// stops the walk when it returns false.
template <typename Line>
void each_line(std::string_view s, bool keepends, Line&& line);
// Stops after `max_lines` + 1 lines, when the caller only needs to know there are more. The
// lines are views into `s`.
Views py_splitlines(std::string_view s, bool keepends, std::size_t max_lines = SIZE_MAX);
// Pads to `width` code points; `align` is '<', '>' or '^' (Python's center rule).
std::string py_pad(std::string_view s, std::int64_t width, char align, std::string_view fill);
// The size limit's error when padding `s` to `width` with `fill` would pass it.
std::optional<std::string> pad_too_large(std::string_view s, std::int64_t width,
                                         std::string_view fill);
bool py_islower(std::string_view s);
bool py_isupper(std::string_view s);
// Python's float(text) and int(text, base) on strings; digits of any script count. An integer
// beyond 64 bits gives nullopt and sets `too_big`.
std::optional<double> parse_float(std::string_view s);
std::optional<std::int64_t> parse_int(std::string_view s, int base, bool* too_big = nullptr);

// Where a line break starts at `pos` (Python's str.splitlines() breaks), the end of the break;
// 0 where none does. `next` is where the code point at `pos` ends.
std::size_t line_break_end(std::string_view s, std::size_t pos, std::size_t& next);

template <typename Line>
void each_line(std::string_view s, bool keepends, Line&& line) {
  // The bytes a line break can start with: other bytes are passed over without decoding.
  auto may_break = [](unsigned char c) {
    return c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) ||
           c == 0xC2 || c == 0xE2;
  };
  std::size_t start = 0, pos = 0;
  while (pos < s.size()) {
    if (!may_break(static_cast<unsigned char>(s[pos]))) {
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (const std::size_t brk_end = line_break_end(s, pos, next)) {
      if (!line(s.substr(start, (keepends ? brk_end : pos) - start))) return;
      start = pos = brk_end;
    } else {
      pos = next;
    }
  }
  if (start < s.size()) line(s.substr(start));
}

}  // namespace qm::support::tmpl
