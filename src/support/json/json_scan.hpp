#pragma once

// The scan that every fast JSON string reader is built on: where the run of bytes that a
// string holds as they are ends.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::support {

// The whitespace that may stand between tokens.
constexpr bool is_json_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first byte in [p, end) that is a quote, a backslash or a control character (which a
// string may not hold raw), or `end`. Sixteen bytes at a time where the vector unit allows,
// then eight: where none of the three is in a word, each of the per-byte tests leaves its
// high bit clear; the lowest flagged byte is always a true hit (a borrow can only flag bytes
// above one).
inline const char* find_json_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is at most 0x1F exactly when the unsigned maximum with 0x1F leaves 0x1F.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t hits = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((w - kOnes * 0x20) & ~w)) &
                                 kHigh;
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

// Of the sixteen bytes at `p`, those that end a run of a string's bytes that stand for
// themselves: a quote, a backslash, a control character or a byte that is not ASCII, one bit
// each, the first byte lowest.
inline unsigned json_string_stops16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, both control characters and the bytes of non-ASCII text are below a
  // space.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
#else
  unsigned stops = 0;
  for (int k = 0; k < 16; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) stops |= 1u << k;
  }
  return stops;
#endif
}

namespace json_scan_detail {

// What each byte after a backslash stands for as a one-letter escape, or 0.
inline constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// The value of each byte as a hex digit, or -1.
inline constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                  : std::int8_t{-1};
  }
  return t;
}();

}  // namespace json_scan_detail

// What a one-letter escape (the byte after the backslash) stands for, or 0 for `u` and for
// anything that is not an escape. A table rather than a switch: escapes come in any order,
// which a jump cannot predict.
constexpr char json_simple_escape(char c) {
  return json_scan_detail::kSimpleEscapes[static_cast<unsigned char>(c)];
}

// The four hex digits of a `\u` escape at `p` (at least four bytes there) as a number, or -1.
constexpr long json_hex4(const char* p) {
  const auto digit = [](char c) -> long {
    return json_scan_detail::kHexDigits[static_cast<unsigned char>(c)];
  };
  const long a = digit(p[0]), b = digit(p[1]), c = digit(p[2]), d = digit(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

}  // namespace qm::support
