#pragma once

// The shape nearly every event of a process run has, read straight from the receive buffer:
// inline, so that the relay's loop over a piece is compiled as one.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/commands/sbx/shared/exec_events.hpp"
#include "support/json/json_scan.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx {

namespace usual_event {

using support::find_json_special;

// The escape at `p` (a backslash): writes what it stands for at `w` and returns the byte
// after it, or null for any escape the general reader must judge.
inline const char* escape(const char* p, const char* end, char*& w) {
  if (end - p < 2) return nullptr;
  if (const char c = support::json_simple_escape(p[1]); c != 0) {
    *w++ = c;
    return p + 2;
  }
  if (p[1] != 'u' || end - p < 6) return nullptr;
  long cp = support::json_hex4(p + 2);
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return nullptr;
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
    const long low = support::json_hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    p += 6;
  }
  w = support::put_utf8(w, static_cast<char32_t>(cp));
  return p;
}

// Text that is not ASCII at `p`, copied to `w` once checked as UTF-8: a multi-byte
// character never holds a quote, a backslash or a control character, so the text up to the
// next of those is checked in one go. Null when it is not valid.
inline const char* copy_utf8(const char* p, const char* end, char*& w) {
  const char* const to = find_json_special(p, end);
  const auto n = static_cast<std::size_t>(to - p);
  if (support::utf8_valid_up_to(std::string_view(p, n)) != n) return nullptr;
  std::memcpy(w, p, n);
  w += n;
  return to;
}

// The byte at `p` that ends a run: the closing quote (the string is done), an escape or text
// that is not ASCII (which it writes at `w`, returning the byte after it), or anything the
// general reader must judge (null).
struct Stop {
  const char* next;
  bool closing;
};
[[gnu::always_inline]] inline Stop stop(const char* p, const char* end, char*& w) {
  switch (const auto c = static_cast<unsigned char>(*p); c) {
    case '"':
      return {p + 1, true};
    case '\\':
      return {escape(p, end, w), false};
    default:
      return {c >= 0x80 ? copy_utf8(p, end, w) : nullptr, false};
  }
}

// The rest of a string whose opening quote is before `p`, decoded to `w` (room for `end - p`
// bytes), which it leaves at the end of what it wrote: the byte after the closing quote, or
// null for a string the general reader must judge. Sixteen bytes at a time are copied whole
// and searched for the bytes that end a run; the runs after an escape are taken from the
// same search rather than a new one, so that escapes close together cost little.
[[gnu::always_inline]] inline const char* decode_string(const char* p, const char* end, char*& w) {
  while (end - p >= 16) {
    const char* const block = p;
    std::memcpy(w, block, 16);
    unsigned stops = support::json_string_stops16(block);
    if (stops == 0) {
      p += 16;
      w += 16;
      continue;
    }
    for (;;) {
      const char* const at = block + std::countr_zero(stops);
      w += at - p;
      const Stop s = stop(at, end, w);
      if (s.next == nullptr || s.closing) return s.next;
      p = s.next;
      const auto done = p - block;
      if (done >= 16 || end - p < 16) break;
      // The rest of the block, copied from where the escape ended.
      std::memcpy(w, p, 16);
      stops &= ~0u << done;
      if (stops == 0) {
        w += block + 16 - p;
        p = block + 16;
        break;
      }
    }
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c != '"' && c != '\\' && c >= 0x20 && c < 0x80) {
      *w++ = *p++;
      continue;
    }
    const Stop s = stop(p, end, w);
    if (s.next == nullptr || s.closing) return s.next;
    p = s.next;
  }
  return nullptr;
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The end of an integer of at most 18 digits at `p`, so that it fits without checks: no
// fraction or exponent, no leading zero, no minus zero. Null for anything else.
[[gnu::always_inline]] inline const char* small_int_end(const char* p, const char* end) {
  const bool negative = p < end && *p == '-';
  const char* const first = negative ? p + 1 : p;
  const char* q = first;
#if defined(__SSE2__)
  if (end - first >= 16) {
    // Sixteen bytes at once: a byte is a digit when it is at most 9 above '0'.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const unsigned digits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(offset, nine), nine)));
    q += std::countr_one(digits);
  }
#endif
  // Eighteen digits at most are taken: a nineteenth could overflow before it is refused.
  const char* const limit = first + std::min<std::ptrdiff_t>(end - first, 18);
  while (q < limit && is_digit(*q)) ++q;
  const auto digits = q - first;
  if (digits == 0 || (*first == '0' && (digits > 1 || negative))) return nullptr;
  // A digit after the eighteenth: a longer number, left to the general reader.
  if (q < end && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E' || *q == '-' || *q == '+')) {
    return nullptr;
  }
  return q;
}

// The timestamp at `p` when a comma follows it, read as `small_int_end` reads an integer;
// the usual thirteen digits are counted in one step.
[[gnu::always_inline]] inline const char* timestamp_end(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 17) {
    const bool negative = *p == '-';
    const char* const first = negative ? p + 1 : p;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const auto n = std::countr_one(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(offset, nine), nine))));
    if (n >= 1 && n < 16 && first[n] == ',' && (*first != '0' || (n == 1 && !negative))) {
      return first + n;
    }
  }
#endif
  const char* const q = small_int_end(p, end);
  return q != nullptr && q < end && *q == ',' ? q : nullptr;
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether [p, end) starts with `fixed`, of 8 to 24 bytes: compared a word at a time, the last
// word overlapping the one before it.
template <std::size_t N>
[[gnu::always_inline]] inline bool starts_with(const char* p, const char* end,
                                               const char (&fixed)[N]) {
  constexpr std::size_t n = N - 1;
  static_assert(n >= 8 && n <= 24);
  if (end - p < static_cast<std::ptrdiff_t>(n)) return false;
  std::uint64_t diff = (load64(p) ^ load64(fixed)) | (load64(p + n - 8) ^ load64(fixed + n - 8));
  if constexpr (n > 16) diff |= load64(p + 8) ^ load64(fixed + 8);
  return diff == 0;
}

}  // namespace usual_event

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
  static constexpr char kLine[] = R"({"line":")";
  static constexpr char kTimestamp[] = R"(,"timestamp":)";
  static constexpr char kStdout[] = R"(,"stream":"stdout"})";
  static constexpr char kStderr[] = R"(,"stream":"stderr"})";
  static_assert(sizeof kStdout == sizeof kStderr);
  if (!usual_event::starts_with(p, end, kLine)) return std::nullopt;
  char* line_end = out;
  const char* const after = usual_event::decode_string(p + sizeof kLine - 1, end, line_end);
  if (after == nullptr || !usual_event::starts_with(after, end, kTimestamp)) return std::nullopt;
  const char* const rest = usual_event::timestamp_end(after + sizeof kTimestamp - 1, end);
  if (rest == nullptr) return std::nullopt;
  if (usual_event::starts_with(rest, end, kStdout)) {
    return UsualEvent{rest + sizeof kStdout - 1, ExecEvent::Kind::Stdout, line_end};
  }
  if (usual_event::starts_with(rest, end, kStderr)) {
    return UsualEvent{rest + sizeof kStderr - 1, ExecEvent::Kind::Stderr, line_end};
  }
  return std::nullopt;
}

}  // namespace qm::cli::sbx
