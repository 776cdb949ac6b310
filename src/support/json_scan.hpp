#pragma once

// The scan that every fast JSON string reader is built on: where the run of bytes that a
// string holds as they are ends.

#include <bit>
#include <cstdint>
#include <cstring>

namespace qm::support {

// The first byte in [p, end) that is a quote, a backslash or a control character (which a
// string may not hold raw), or `end`. Eight bytes at a time: where none of the three is in a
// word, each of the per-byte tests leaves its high bit clear; the lowest flagged byte is
// always a true hit (a borrow can only flag bytes above one).
inline const char* find_json_special(const char* p, const char* end) {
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

}  // namespace qm::support
