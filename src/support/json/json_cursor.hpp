#pragma once

// A fast JSON cursor over text held whole: a reader that keeps only what its caller names
// and accepts exactly what the strict reader (support/json/json.hpp) accepts, with the same
// values. It reports only whether the text was read; where it was not, the strict reader
// gives the error. Everything inlines, so that a caller's reading of its own record shape is
// compiled as one loop.
//
//   JsonCursor c(text);
//   c.ws();
//   bool read = c.at('{') && c.members([&](std::string_view key) {
//     if (JsonCursor::is(key, "id")) return c.string(id, decoded, is_decoded);
//     return c.skip();
//   });
//   read = read && c.finish();

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json/json.hpp"
#include "support/json/json_scan.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace json_cursor_detail {

// Where a step of the string decoder leaves the input and the output: `next` is null for text
// the strict reader must judge. The output pointer is returned rather than updated through a
// reference, so that the caller keeps it in a register.
struct Step {
  const char* next;
  char* w;
};

// The escape at `p` (a backslash): writes what it stands for at `w` and reads up to the byte
// after it.
[[gnu::always_inline]] inline Step escape(const char* p, const char* end, char* w) {
  if (end - p < 2) return {nullptr, w};
  if (const char c = json_simple_escape(p[1]); c != 0) {
    *w = c;
    return {p + 2, w + 1};
  }
  if (p[1] != 'u' || end - p < 6) return {nullptr, w};
  long cp = json_hex4(p + 2);
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return {nullptr, w};
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return {nullptr, w};
    const long low = json_hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return {nullptr, w};
    cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    p += 6;
  }
  return {p, put_utf8(w, static_cast<char32_t>(cp))};
}

// Text that is not ASCII at `p`, copied to `w` once checked as UTF-8: a multi-byte character
// never holds a quote, a backslash or a control character, so the text up to the next of
// those is checked in one go. Out of line: it is the rare case, kept out of the string loop.
[[gnu::noinline]] inline Step copy_utf8(const char* p, const char* end, char* w) {
  const char* const to = find_json_special(p, end);
  const auto n = static_cast<std::size_t>(to - p);
  if (utf8_valid_up_to(std::string_view(p, n)) != n) return {nullptr, w};
  std::memcpy(w, p, n);
  return {to, w + n};
}

// The byte at `p` that ends a run: the closing quote (the string is done), an escape or text
// that is not ASCII (which it writes at `w`, returning the byte after it), or anything the
// strict reader must judge (null).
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

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes that, after an integer's digits, make it a longer number: a fraction, an
// exponent, or a sign that the strict reader refuses there.
inline constexpr std::array<bool, 256> kNumberGoesOn = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'.', 'e', 'E', '-', '+'}) t[c] = true;
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = true;
  return t;
}();

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace json_cursor_detail

// The rest of a string whose opening quote is before `p`, decoded to `w` (room for `end - p`
// bytes), which it leaves at the end of what it wrote: the byte after the closing quote, or
// null for a string the strict reader must judge. Sixteen bytes at a time are copied whole
// and searched for the bytes that end a run; the runs after an escape are taken from the
// same search rather than a new one, so that escapes close together cost little.
[[gnu::always_inline]] inline const char* decode_json_string(const char* p, const char* end,
                                                             char*& w) {
  using json_cursor_detail::stop;
  using json_cursor_detail::Stop;
  while (end - p >= 16) {
    const char* const block = p;
    std::memcpy(w, block, 16);
    unsigned stops = json_string_stops16(block);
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

// The end of an integer at `p` that the strict reader reads as one and that fits without
// checks: at most eighteen digits (a nineteenth could overflow), no fraction or exponent, no
// leading zero, no minus zero. Null for any other text, which the strict reader judges.
[[gnu::always_inline]] inline const char* json_small_int_end(const char* p, const char* end) {
  using json_cursor_detail::is_digit;
  const bool negative = p < end && *p == '-';
  const char* const first = negative ? p + 1 : p;
  const char* q = first;
#if defined(__SSE2__)
  if (end - first >= 16) {
    // Sixteen bytes at once: a byte is a digit when it is at most 9 above '0'.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const auto n = std::countr_one(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(offset, nine), nine))));
    q += n;
    if (n < 16) {
      // The usual case: the digits' end is known.
      if (n == 0 || (*first == '0' && (n > 1 || negative)) ||
          json_cursor_detail::kNumberGoesOn[static_cast<unsigned char>(*q)]) {
        return nullptr;
      }
      return q;
    }
  }
#endif
  const char* const limit = first + std::min<std::ptrdiff_t>(end - first, 18);
  while (q < limit && is_digit(*q)) ++q;
  const auto digits = q - first;
  if (digits == 0 || (*first == '0' && (digits > 1 || negative))) return nullptr;
  // A digit after the eighteenth: a longer number.
  if (q < end && json_cursor_detail::kNumberGoesOn[static_cast<unsigned char>(*q)]) return nullptr;
  return q;
}

// The cursor's scalar reads: a position and an end, nothing else, so that a reader of a
// fixed shape (see `read_usual_event`) keeps both in registers.
class JsonScanner {
 public:
  JsonScanner(const char* p, const char* end) : p_(p), end_(end) {}

  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void ws() {
    while (p_ != end_ && is_json_ws(*p_)) ++p_;
  }
  // Only whitespace is left.
  bool finish() {
    ws();
    return p_ == end_;
  }

  // Compares a key with a literal; the fixed length lets the compiler compare words.
  template <std::size_t N>
  static bool is(std::string_view key, const char (&literal)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
  }

  // Consumes `fixed` (8 to 24 bytes) where the text goes on with it: compared a word at a
  // time, the last word overlapping the one before it.
  template <std::size_t N>
  [[gnu::always_inline]] bool fixed(const char (&text)[N]) {
    using json_cursor_detail::load64;
    constexpr std::size_t n = N - 1;
    static_assert(n >= 8 && n <= 24);
    if (end_ - p_ < static_cast<std::ptrdiff_t>(n)) return false;
    std::uint64_t diff = (load64(p_) ^ load64(text)) | (load64(p_ + n - 8) ^ load64(text + n - 8));
    if constexpr (n > 16) diff |= load64(p_ + 8) ^ load64(text + 8);
    if (diff != 0) return false;
    p_ += n;
    return true;
  }

  // The rest of a string whose opening quote is consumed, decoded at `w` (room for the rest
  // of the text), which it leaves at the end of what it wrote.
  [[gnu::always_inline]] bool string_into(char*& w) {
    const char* const next = decode_json_string(p_, end_, w);
    if (next == nullptr) return false;
    p_ = next;
    return true;
  }

  // The rest of a string whose opening quote is consumed, read without holding it: the start
  // of its decoded text is appended to `start` until that holds `keep` bytes (cut at a byte,
  // not a character), and `size` grows by the length of the whole. Accepts what
  // `string_into` accepts; for a string of any length that is only wanted in part.
  bool string_start(std::size_t keep, std::string& start, std::size_t& size) {
    const auto put = [&](const char* p, std::size_t n) {
      if (start.size() < keep) start.append(p, std::min(n, keep - start.size()));
      size += n;
    };
    for (;;) {
      const char* const to = find_json_special(p_, end_);
      // The run ends at an ASCII byte, never inside a character.
      const auto n = static_cast<std::size_t>(to - p_);
      if (!is_valid_utf8(std::string_view(p_, n))) return false;
      put(p_, n);
      p_ = to;
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character
      char code[4];
      const json_cursor_detail::Step s = json_cursor_detail::escape(p_, end_, code);
      if (s.next == nullptr) return false;
      put(code, static_cast<std::size_t>(s.w - code));
      p_ = s.next;
    }
  }

  // The rest of a string whose opening quote is consumed, dropped.
  bool skip_string() {
    std::string none;
    std::size_t size = 0;
    return string_start(0, none, size);
  }

  // An integer of the kind `json_small_int_end` reads; nothing for other text.
  [[gnu::always_inline]] std::optional<std::int64_t> small_integer() {
    const char* const q = json_small_int_end(p_, end_);
    if (q == nullptr) return std::nullopt;
    const bool negative = *p_ == '-';
    std::int64_t v = 0;
    for (const char* d = negative ? p_ + 1 : p_; d < q; ++d) v = v * 10 + (*d - '0');
    p_ = q;
    return negative ? -v : v;
  }

  // Consumes `word` ("null", "true", "false") where it is next.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

 protected:
  const char* p_;
  const char* end_;
};

// The cursor over whole values: strings kept as views or decoded, numbers by kind, objects
// and arrays member by member, anything else skipped.
class JsonCursor : public JsonScanner {
  struct Buffers {
    std::string key;      // a key with escapes
    std::string scratch;  // skipped strings with escapes
    std::string decoder;  // the string decoder's output
  };

 public:
  // `checked_utf8`: the whole text is known to be valid UTF-8, so strings taken as views are
  // not checked again.
  JsonCursor(const char* p, const char* end, bool checked_utf8 = false)
      : JsonScanner(p, end), checked_utf8_(checked_utf8) {}
  explicit JsonCursor(std::string_view text, bool checked_utf8 = false)
      : JsonCursor(text.data(), text.data() + text.size(), checked_utf8) {}

  // A string whose quote is next: a view of the text, or, where it holds escapes, `decoded`
  // (which keeps its capacity from call to call).
  [[gnu::always_inline]] bool string(std::string_view& out, std::string& decoded,
                                     bool& is_decoded) {
    const char* const from = p_ + 1;
    const char* const to = find_json_special(from, end_);
    if (to != end_ && *to == '"') {
      const std::string_view run(from, static_cast<std::size_t>(to - from));
      if (!checked_utf8_ && !is_valid_utf8(run)) return false;
      p_ = to + 1;
      out = run;
      is_decoded = false;
      return true;
    }
    if (!decode_string(decoded)) return false;
    out = decoded;
    is_decoded = true;
    return true;
  }

  // A number whose first byte ('-' or a digit) is next, kept apart by kind as the strict
  // reader keeps it.
  [[gnu::always_inline]] std::optional<JsonNumber> number() {
    if (const char* const q = json_small_int_end(p_, end_)) {
      JsonNumber n;
      const bool negative = *p_ == '-';
      std::uint64_t v = 0;
      for (const char* d = negative ? p_ + 1 : p_; d < q; ++d) v = v * 10 + (*d - '0');
      p_ = q;
      if (negative) {
        n.kind = JsonNumber::Kind::Signed;
        n.i = -static_cast<std::int64_t>(v);
      } else {
        n.kind = JsonNumber::Kind::Unsigned;
        n.u = v;
      }
      return n;
    }
    JsonReader r(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    auto n = r.read_number();
    if (!n) return std::nullopt;
    p_ += r.index();
    return *n;
  }

  // Reads an object whose '{' is next, calling `member(key)` with each key and the value
  // next; `member` reads the value and returns whether it could.
  template <typename F>
  bool members(F&& member) {
    bool empty = false;
    if (!enter('}', empty)) return false;
    if (empty) return true;
    for (;;) {
      std::string_view key;
      bool is_decoded = false;
      if (!at('"') || !string(key, buffers().key, is_decoded)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      bool more = false;
      if (!member(key) || !after_item('}', more)) return false;
      if (!more) return true;
    }
  }

  // Reads an array whose '[' is next, calling `element()` with each element next.
  template <typename F>
  bool elements(F&& element) {
    bool empty = false;
    if (!enter(']', empty)) return false;
    if (empty) return true;
    for (;;) {
      bool more = false;
      if (!element() || !after_item(']', more)) return false;
      if (!more) return true;
    }
  }

  // Reads any value and drops it.
  bool skip() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        // A key read before the member's value is done with it.
        return members([&](std::string_view) { return skip(); });
      }
      case '[':
        return elements([&] { return skip(); });
      case '"': {
        std::string_view text;
        bool is_decoded = false;
        return string(text, buffers().scratch, is_decoded);
      }
      default:
        return skip_literal_or_number();
    }
  }

  // Reads any value and drops it as `skip` does, but keeps nothing of its strings and holds
  // its nesting as a bit a level rather than a frame of the stack, so that any depth is
  // taken, beyond the strict reader's limit: for a large text from anyone, of which only a
  // part is wanted.
  bool skip_any_depth() {
    std::vector<bool> objects;  // whether each open container is an object
    for (;;) {
      // A value is next.
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        if (!eat(c == '{' ? '}' : ']')) {
          objects.push_back(c == '{');
          if (c == '{' && !skip_key()) return false;
          continue;
        }
      } else if (c == '"') {
        ++p_;
        if (!skip_string()) return false;
      } else if (!skip_literal_or_number()) {
        return false;
      }
      // After a value: separators and closing brackets up to the next value.
      for (;;) {
        if (objects.empty()) return true;
        ws();
        if (eat(',')) {
          ws();
          if (objects.back() && !skip_key()) return false;
          break;
        }
        if (!eat(objects.back() ? '}' : ']')) return false;
        objects.pop_back();
      }
    }
  }

 private:
  // null, true, false or a number, chosen by the byte next.
  [[gnu::always_inline]] bool skip_literal_or_number() {
    switch (*p_) {
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      default:
        return number().has_value();
    }
  }

  // A member's key, its colon and the whitespace up to its value.
  bool skip_key() {
    if (!eat('"') || !skip_string()) return false;
    ws();
    if (!eat(':')) return false;
    ws();
    return true;
  }

  // Consumes the opening bracket; `empty` when `close` follows at once, which is consumed too.
  // A container as deep as the strict reader's limit is refused, as it refuses it.
  bool enter(char close, bool& empty) {
    ++p_;
    if (++depth_ >= JsonParseOptions{}.max_depth) return false;
    ws();
    empty = at(close);
    if (empty) {
      ++p_;
      --depth_;
    }
    return true;
  }

  // After a member or an element: `more` when a comma follows, else the container's `close`
  // must, which ends it.
  bool after_item(char close, bool& more) {
    ws();
    more = eat(',');
    if (more) {
      ws();
      return true;
    }
    if (!eat(close)) return false;
    --depth_;
    return true;
  }

  Buffers& buffers() {
    if (!buffers_) buffers_.emplace();
    return *buffers_;
  }

  // A string with escapes whose quote is next, into `decoded`; where the decoder leaves it
  // to the strict reader, the strict reader reads it. The decoder writes into the cursor's
  // own buffer, which has room for the rest of the text, so that `decoded` keeps no more
  // room than its string needs.
  bool decode_string(std::string& decoded) {
    const char* next = nullptr;
    std::size_t size = 0;
    std::string& buffer = buffers().decoder;
    buffer.resize_and_overwrite(static_cast<std::size_t>(end_ - p_), [&](char* buf, std::size_t) {
      char* w = buf;
      next = decode_json_string(p_ + 1, end_, w);
      size = next != nullptr ? static_cast<std::size_t>(w - buf) : 0;
      return size;
    });
    if (next != nullptr) {
      decoded.assign(buffer.data(), size);
      p_ = next;
      return true;
    }
    JsonReader r(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    auto s = r.read_string();
    if (!s) return false;
    p_ += r.index();
    decoded = std::move(*s);
    return true;
  }

  bool checked_utf8_;
  std::size_t depth_ = 0;
  // Made at the first string with escapes, so that a cursor that meets none (an event of
  // the usual shape) costs nothing for them.
  std::optional<Buffers> buffers_;
};

}  // namespace qm::support
