#pragma once

// The scan that every fast JSON string reader is built on: where the run of bytes that a
// string holds as they are ends.

#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::support {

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

// Copies the bytes of a string that stand for themselves from `p` to `w`, up to the first
// quote, backslash, control character or byte that is not ASCII, and leaves both just past
// what was copied (`p` at that byte, or at `end`). Sixteen bytes go at a time, stored whole
// even past the stop: `w` must have room for `end - p` bytes, which decoding, never longer
// than its text, needs anyway.
inline void copy_json_run(const char*& p, const char* end, char*& w) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    // As signed bytes, both control characters and the bytes of non-ASCII text are below
    // a space.
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space)));
    if (mask != 0) {
      const int k = std::countr_zero(static_cast<unsigned>(mask));
      p += k;
      w += k;
      return;
    }
    p += 16;
    w += 16;
  }
#endif
  for (; p < end; ++p, ++w) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
    *w = *p;
  }
}

// What a one-letter escape (the byte after the backslash) stands for, or 0 for `u` and for
// anything that is not an escape.
constexpr char json_simple_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace qm::support
