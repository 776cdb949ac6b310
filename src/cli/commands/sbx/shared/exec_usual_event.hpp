#pragma once

// The shape nearly every event of a process run has, read straight from the receive buffer:
// inline, so that the relay's loop over a piece is compiled as one.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#if defined(__clang__)
#include <tmmintrin.h>
#else
#include <sys/platform/x86.h>
#endif
#endif

#include "cli/commands/sbx/shared/exec_events.hpp"
#include "support/json/json_scan.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx {

namespace usual_event {

using support::find_json_special;

// Where a step of the decoder leaves the input and the output: `next` is null for text the
// general reader must judge. The output pointer is returned rather than updated through a
// reference, so that the caller keeps it in a register.
struct Step {
  const char* next;
  char* w;
};

// The escape at `p` (a backslash): writes what it stands for at `w` and reads up to the byte
// after it.
[[gnu::always_inline]] inline Step escape(const char* p, const char* end, char* w) {
  if (end - p < 2) return {nullptr, w};
  if (const char c = support::json_simple_escape(p[1]); c != 0) {
    *w = c;
    return {p + 2, w + 1};
  }
  if (p[1] != 'u' || end - p < 6) return {nullptr, w};
  long cp = support::json_hex4(p + 2);
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return {nullptr, w};
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return {nullptr, w};
    const long low = support::json_hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return {nullptr, w};
    cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    p += 6;
  }
  return {p, support::put_utf8(w, static_cast<char32_t>(cp))};
}

// Text that is not ASCII at `p`, copied to `w` once checked as UTF-8: a multi-byte
// character never holds a quote, a backslash or a control character, so the text up to the
// next of those is checked in one go.
inline Step copy_utf8(const char* p, const char* end, char* w) {
  const char* const to = find_json_special(p, end);
  const auto n = static_cast<std::size_t>(to - p);
  if (support::utf8_valid_up_to(std::string_view(p, n)) != n) return {nullptr, w};
  std::memcpy(w, p, n);
  return {to, w + n};
}

// The byte at `p` that ends a run: the closing quote (the string is done), an escape or text
// that is not ASCII (which it writes at `w`, returning the byte after it), or anything the
// general reader must judge (null).
struct Stop {
  const char* next;
  bool closing;
};
[[gnu::always_inline]] inline Stop stop(const char* p, const char* end, char*& w) {
  const auto c = static_cast<unsigned char>(*p);
  if (c == '"') return {p + 1, true};
  if (c != '\\' && c < 0x80) return {nullptr, false};
  const Step s = c == '\\' ? escape(p, end, w) : copy_utf8(p, end, w);
  w = s.w;
  return {s.next, false};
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

// How the sixteen-byte blocks of a string with escapes are decoded.
enum class Blocks {
  // One run and one escape at a time, wherever the processor runs.
  Portable,
  // Every one-letter escape of a block at once, its bytes moved into place by a byte
  // shuffle: only where the processor has one (see `has_byte_shuffle`); elsewhere it is
  // right but slow.
  Shuffle,
};

// Whether the processor shuffles bytes by a mask held in a register (SSSE3) and counts the
// bits of a word in one step (POPCNT), which `Blocks::Shuffle` is built for; code that uses
// it is compiled for those instructions (`QM_BYTE_SHUFFLE_TARGET`). The C library's record of
// the processor is read: the compiler's own check would link a constructor that asks the
// processor again at every start, which costs a trap to the host on a virtual machine.
// Clang reads the C library's header as C only and asks the processor through its own
// check instead.
inline bool has_byte_shuffle() {
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#if defined(__clang__)
  return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
#else
  return CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(POPCNT);
#endif
#else
  return false;
#endif
}
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define QM_BYTE_SHUFFLE_TARGET [[gnu::target("ssse3,popcnt")]]
#else
#define QM_BYTE_SHUFFLE_TARGET
#endif

// GCC shuffles with its generic vector shuffle, which needs no target of its own, so that the
// whole decoder inlines into the relay's loop compiled for the target. Clang has no generic
// shuffle by a variable mask: its shuffled decoder is a function of its own compiled for the
// target, whose helpers use the instruction itself.
#if defined(__clang__)
#define QM_SHUFFLE_HELPER [[gnu::always_inline]] QM_BYTE_SHUFFLE_TARGET
#define QM_SHUFFLED_DECODER QM_BYTE_SHUFFLE_TARGET
#else
#define QM_SHUFFLE_HELPER [[gnu::always_inline]]
#define QM_SHUFFLED_DECODER [[gnu::always_inline]]
#endif

// Of the backslashes of a block (one bit each, the first byte lowest, the block starting
// outside any escape), those that start an escape: in a run of them, the first, the third
// and so on. A run that starts at an even offset has its starts at even offsets, and one
// that starts at an odd offset at odd ones; adding a run's first bit carries through the
// run, which tells the runs apart without a loop.
constexpr unsigned escape_starts(unsigned backslashes) {
  constexpr unsigned kEven = 0x5555;
  const unsigned firsts = backslashes & ~(backslashes << 1);
  const unsigned even_runs = ((backslashes + (firsts & kEven)) ^ backslashes) & backslashes;
  const unsigned odd_runs = backslashes & ~even_runs;
  return (even_runs & kEven) | (odd_runs & ~kEven & 0xFFFF);
}

#if defined(__SSE2__)

// For each set of bytes of eight to drop (one bit each), the byte indices of the others in
// order, as the mask of a byte shuffle.
inline constexpr std::array<std::uint64_t, 256> kKeepIndices = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned drop = 0; drop < 256; ++drop) {
    std::uint64_t indices = 0;
    unsigned kept = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((drop >> i & 1) == 0) indices |= std::uint64_t{i} << (8 * kept++);
    }
    t[drop] = indices;
  }
  return t;
}();

#if defined(__clang__)
// The bytes of `table` picked by the low four bits of each byte of `index`.
QM_SHUFFLE_HELPER inline __m128i shuffle16(__m128i table, __m128i index) {
  return _mm_shuffle_epi8(table, _mm_and_si128(index, _mm_set1_epi8(0x0F)));
}
#else
typedef char Bytes16 __attribute__((vector_size(16)));
// The bytes of `table` picked by each byte of `index` modulo sixteen: a generic shuffle, which
// the compiler makes one instruction where the target has it.
[[gnu::always_inline]] inline __m128i shuffle16(__m128i table, __m128i index) {
  return reinterpret_cast<__m128i>(
      __builtin_shuffle(reinterpret_cast<Bytes16>(table), reinterpret_cast<Bytes16>(index)));
}
#endif

// The sixteen bytes of `v` without those flagged in `drop`, written at `w`: each half is
// gathered by a shuffle and the second written where the first ends. Sixteen bytes are
// written whatever is kept.
QM_SHUFFLE_HELPER inline void put_kept(__m128i v, unsigned drop, char* w) {
  const auto low = kKeepIndices[drop & 0xFF];
  const auto high = kKeepIndices[drop >> 8] + 0x0808080808080808ULL;
  const auto mask = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  const auto kept = shuffle16(v, mask);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), kept);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w + 8 - std::popcount(drop & 0xFF)),
                   _mm_unpackhi_epi64(kept, kept));
}

// A byte shuffle of a sixteen-byte table by the low four bits of each index byte.
QM_SHUFFLE_HELPER inline __m128i look_up(const std::array<char, 16>& table, __m128i index) {
  return shuffle16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())), index);
}

// The bytes that may follow a backslash in a one-letter escape, and what each escape stands
// for.
inline constexpr char kOneLetterEscapes[8][2] = {{'"', '"'},  {'/', '/'},  {'\\', '\\'},
                                                 {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                 {'r', '\r'}, {'t', '\t'}};

// Each letter of an escape has a bit of its own; a byte's two halves each look up the bits
// of the letters with that half, so that only a letter keeps one. The bit's two halves then
// look up what the escape stands for.
struct EscapeTables {
  std::array<char, 16> by_low{}, by_high{}, value_low{}, value_high{};
};
inline constexpr EscapeTables kEscapeTables = [] {
  EscapeTables t;
  for (unsigned i = 0; i < 8; ++i) {
    const auto letter = static_cast<unsigned char>(kOneLetterEscapes[i][0]);
    t.by_low[letter & 0xF] = static_cast<char>(t.by_low[letter & 0xF] | (1u << i));
    t.by_high[letter >> 4] = static_cast<char>(t.by_high[letter >> 4] | (1u << i));
    (i < 4 ? t.value_low[1u << i] : t.value_high[1u << (i - 4)]) = kOneLetterEscapes[i][1];
  }
  return t;
}();

// Of the bytes of `v`, those that may follow a backslash in a one-letter escape, one bit
// each; at `decoded` what each escape stands for (zero for other bytes).
QM_SHUFFLE_HELPER inline unsigned one_letter_escapes(__m128i v, __m128i& decoded) {
  const __m128i letter = _mm_and_si128(look_up(kEscapeTables.by_low, v),
                                       look_up(kEscapeTables.by_high, _mm_srli_epi16(v, 4)));
  decoded = _mm_or_si128(look_up(kEscapeTables.value_low, letter),
                         look_up(kEscapeTables.value_high, _mm_srli_epi16(letter, 4)));
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(letter, _mm_setzero_si128()))) &
         0xFFFF;
}

// Sixteen bytes, one for each bit of `bits`: all ones where the bit is set.
QM_SHUFFLE_HELPER inline __m128i byte_flags(unsigned bits) {
  const auto spread =
      shuffle16(_mm_cvtsi32_si128(static_cast<int>(bits)), _mm_set_epi64x(0x0101010101010101LL, 0));
  const __m128i each = _mm_set1_epi64x(0x8040201008040201LL);
  return _mm_cmpeq_epi8(_mm_and_si128(spread, each), each);
}

// `decode_string` with the one-letter escapes of each block decoded together: the byte after
// each escape's backslash is decoded in place of the backslash, and itself dropped. Blocks
// follow one another sixteen bytes apart (an escape that ends past a block drops the first
// byte of the next), so that where a block starts never waits for what the one before held.
// Anything else (the closing quote, `\u`, a control character, text that is not ASCII) ends
// the block and is handled on its own as before.
QM_SHUFFLED_DECODER inline const char* decode_string_shuffled(const char* p, const char* end,
                                                              char*& w) {
  // Seventeen bytes: the byte after a backslash at the end of the block is read too.
  while (end - p >= 17) {
    unsigned carry = 0;  // the first byte of the block ends an escape of the one before
    bool stopped = false;
    do {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto backslashes =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      // As signed bytes, both control characters and the bytes of non-ASCII text are below a
      // space.
      const auto others = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
      if ((backslashes | carry) == 0) {
        // No escape: the block as it is, up to the first byte that ends a run.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        if (others != 0) {
          const int k = std::countr_zero(others);
          w += k;
          p += k;
          stopped = true;
          break;
        }
        w += 16;
        p += 16;
        continue;
      }
      const unsigned starts = escape_starts(backslashes & ~carry);
      const unsigned dropped = ((starts << 1) | carry) & 0xFFFF;
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      __m128i decoded;
      const unsigned one_letter = one_letter_escapes(next, decoded);
      const __m128i flags = byte_flags(starts);
      put_kept(_mm_or_si128(_mm_and_si128(flags, decoded), _mm_andnot_si128(flags, v)), dropped, w);
      // The first byte that is neither plain nor part of a one-letter escape.
      const unsigned ends = (others & ~dropped) | (starts & ~one_letter);
      if (ends != 0) {
        const int k = std::countr_zero(ends);
        w += k - std::popcount(dropped & ((1u << k) - 1));
        p += k;
        stopped = true;
        break;
      }
      w += 16 - std::popcount(dropped);
      carry = starts >> 15;
      p += 16;
    } while (end - p >= 17);
    if (!stopped) {
      // The escaped byte has been written with its escape.
      p += carry;
      break;
    }
    const Stop s = stop(p, end, w);
    if (s.next == nullptr || s.closing) return s.next;
    p = s.next;
  }
  return decode_string(p, end, w);
}

#endif

// The string decoder of `blocks`.
template <Blocks blocks>
[[gnu::always_inline]] inline const char* decode_string_with(const char* p, const char* end,
                                                             char*& w) {
#if defined(__SSE2__)
  if constexpr (blocks == Blocks::Shuffle) return decode_string_shuffled(p, end, w);
#endif
  return decode_string(p, end, w);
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

template <usual_event::Blocks blocks = usual_event::Blocks::Portable>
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
  const char* const after =
      usual_event::decode_string_with<blocks>(p + sizeof kLine - 1, end, line_end);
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
