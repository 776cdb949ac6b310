/*
 * Searches, splits, strips, replaces, re-cases and pads UTF-8 text, and parses numbers from it,
 * with positions in bytes but characters and widths counted in code points. Stripping and
 * splitting return views, so the caller must keep the source text alive; replacing, re-casing and
 * padding build new strings. find_text does the searching for replacement and for splitting from
 * the left. replace_too_large and pad_too_large work out the size of a result without building it,
 * so they are of use only when asked before py_replace or py_pad, which check no limit themselves.
 */
#include "support/template/pystr.hpp"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/template/value.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {

// `next` moves past the code point whether or not it is a space; py_split relies on this to step
// through words.
bool is_space_slow(std::string_view s, std::size_t pos, std::size_t& next) {
  next = pos;
  return is_python_space(decode_utf8(s, next));
}

// The needle's length picks the search: below 64 bytes the library's, from 64 to 256
// Knuth-Morris-Pratt, above that memmem. An empty needle takes the first way and matches at `from`
// itself, if that is within the text.
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  if (m < 64) return hay.find(needle, from);
  // The order of the tests matters: `from` is known to be within the text before it is subtracted,
  // so the unsigned difference cannot wrap.
  if (from > hay.size() || hay.size() - from < m) return std::string_view::npos;
  // glibc's memmem takes the two-way algorithm for a needle this long: linear time, no table.
  if (m > 256) {
    const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), m);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data())
              : std::string_view::npos;
  }
  // Knuth-Morris-Pratt: the longest proper border of each prefix of the needle.
  std::vector<std::size_t> border(m + 1, 0);
  // border[n] is the length of the longest proper prefix of the needle's first n bytes that also
  // ends them: for "abab", border[4] is 2. On a mismatch k falls back through ever shorter
  // borders.
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k];
    if (needle[i] == needle[k]) ++k;
    border[i + 1] = k;
  }
  // k is how many needle bytes match up to hay[i]. The text is never reread: a mismatch only
  // shortens k. A match ending at i starts at i + 1 - m.
  for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = border[k];
    if (hay[i] == needle[k]) ++k;
    if (k == m) return i + 1 - m;
  }
  return std::string_view::npos;
}

std::string_view py_strip(std::string_view s, const std::optional<std::string>& chars, bool left,
                          bool right) {
  // Given but empty `chars` makes an empty set, which strips nothing; only an absent one means
  // white space.
  std::optional<CodePoints> set;
  if (chars) set.emplace(*chars);
  auto strip_me = [&](std::string_view c) {
    if (!set) {
      std::size_t next = 0;
      return is_space_at(c, 0, next);
    }
    for (std::size_t j = 0; j < set->size(); ++j)
      if ((*set)[j] == c) return true;
    return false;
  };
  // Only the ends are read, a code point at a time.
  std::size_t b = 0, e = s.size();
  while (left && b < e) {
    std::size_t next = b;
    decode_utf8(s, next);
    if (!strip_me(s.substr(b, next - b))) break;
    b = next;
  }
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a whole code point is
  // tested: for "é", C3 A9, from A9 to C3. It never passes `b`, which the left side has settled.
  while (right && e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!strip_me(s.substr(start, e - start))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// `max` counts splits, not parts, so there is one part more than splits when a separator is given.
// That separator must not be empty, as the search moves on by its length.
Views py_split(std::string_view s, const std::optional<std::string>& sep, std::int64_t max,
               bool from_right) {
  Views out;
  if (sep) {
    if (!from_right) {
      std::size_t pos = 0;
      while (max < 0 || static_cast<std::int64_t>(out.size()) < max) {
        const auto at = find_text(s, *sep, pos);
        if (at == std::string_view::npos) break;
        out.emplace_back(s.substr(pos, at - pos));
        pos = at + sep->size();
      }
      out.emplace_back(s.substr(pos));
      return out;
    }
    // Works backwards with s[0, end) still unsplit, then reverses the parts. "a,b,c" with `max` 1
    // finds the comma at 3, takes "c", sets `end` to 3, adds "a,b" and gives "a,b", "c".
    std::size_t end = s.size();
    while (max < 0 || static_cast<std::int64_t>(out.size()) < max) {
      // Keeps the subtraction below from wrapping. A match starting no later than end -
      // sep->size() also ends within the unsplit part.
      if (end < sep->size()) break;
      const auto at = s.rfind(*sep, end - sep->size());
      if (at == std::string_view::npos) break;
      out.emplace_back(s.substr(at + sep->size(), end - at - sep->size()));
      end = at;
    }
    out.emplace_back(s.substr(0, end));
    std::reverse(out.begin(), out.end());
    return out;
  }
  // White-space splitting: words between runs of white space, none empty.
  if (!from_right) {
    std::size_t pos = 0, next = 0;
    while (pos < s.size()) {
      if (is_space_at(s, pos, next)) {
        pos = next;
        continue;
      }
      // Past the last split, the rest keeps its spacing.
      if (max >= 0 && static_cast<std::int64_t>(out.size()) == max) {
        out.push_back(s.substr(pos));
        break;
      }
      const std::size_t b = pos;
      while (pos < s.size() && !is_space_at(s, pos, next)) pos = next;
      out.push_back(s.substr(b, pos - b));
    }
    return out;
  }
  // From the right: the words, then the last `max` of them split off.
  struct Word {
    std::size_t b, e;
  };
  std::vector<Word, Charged<Word>> words;
  std::size_t pos = 0, next = 0;
  while (pos < s.size()) {
    if (is_space_at(s, pos, next)) {
      pos = next;
      continue;
    }
    std::size_t b = pos;
    while (pos < s.size() && !is_space_at(s, pos, next)) pos = next;
    words.push_back({b, pos});
  }
  // Text without words always ends here with no parts, so below there is at least one word and
  // `first` is at least 1.
  if (max < 0 || static_cast<std::size_t>(max) >= words.size()) {
    for (auto w : words) out.emplace_back(s.substr(w.b, w.e - w.b));
    return out;
  }
  // From the right, the rest keeps its spacing, before the white space of the last split.
  const auto m = static_cast<std::size_t>(max);
  // "a b  c" with `max` 1 has three words: `first` is 2, the rest is "a b" and the split-off word
  // "c". With `max` 0 the rest runs to the end of the last word, losing only trailing white space.
  const std::size_t first = words.size() - m;
  out.emplace_back(s.substr(0, words[first - 1].e));
  for (std::size_t i = first; i < words.size(); ++i)
    out.emplace_back(s.substr(words[i].b, words[i].e - words[i].b));
  return out;
}

std::optional<std::string> replace_too_large(std::string_view s, std::string_view old,
                                             std::string_view repl, std::int64_t count) {
  // A replacement no longer than the old text cannot make the result grow.
  if (repl.size() <= old.size()) return std::nullopt;
  std::uint64_t n = 0;
  // An empty `old` matches in each gap, both ends included: "abc" has four.
  if (old.empty()) {
    n = code_point_count(s) + 1;
  } else {
    for (auto at = find_text(s, old); at != std::string_view::npos;
         at = find_text(s, old, at + old.size()))
      ++n;
  }
  if (count >= 0) n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(count));
  // The growth is checked as two factors before they are multiplied. Four replacements of 1 byte
  // by 3 in a 10-byte text come to 4 * 2 + 10 = 18 bytes.
  if (auto big = too_large(n, repl.size() - old.size())) return big;
  return too_large(n * (repl.size() - old.size()) + s.size());
}

std::string py_replace(std::string_view s, std::string_view old, std::string_view repl,
                       std::int64_t count) {
  std::string out;
  if (old.empty()) {
    // Nothing put between the characters leaves the text as it was.
    if (repl.empty() || count == 0) return std::string(s);
    const auto cps = code_points(s);
    const std::uint64_t times = std::min<std::uint64_t>(
        cps.size() + 1, count < 0 ? UINT64_MAX : static_cast<std::uint64_t>(count));
    out.reserve(s.size() + repl.size() * times);
    // The first `times` gaps take the new text; the rest of the text follows as it is.
    std::size_t i = 0;
    // The gap after the last character has no character to copy. "ab" with "-" gives "-a-b-"
    // without a limit, "-a-b" with `count` 2 and "-ab" with 1.
    for (; i < times; ++i) {
      out += repl;
      if (i < cps.size()) out += cps[i];
    }
    if (i < cps.size()) out.append(s.substr(cps.offset(i)));
    return out;
  }
  // Matches do not overlap, and inserted text is not searched again, because `pos` only moves
  // through `s`.
  std::size_t pos = 0;
  std::int64_t done = 0;
  for (;;) {
    if (count >= 0 && done >= count) break;
    const auto at = find_text(s, old, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(repl);
    pos = at + old.size();
    ++done;
  }
  out.append(s.substr(pos));
  return out;
}

namespace {

bool is_cased(std::string_view c) {
  std::size_t pos = 0;
  return qm::support::is_cased(decode_utf8(c, pos));
}

// Python's lower-casing of the character at `i`: a capital sigma is final after a cased
// character and not before one, case-ignorable ones between not counting.
std::string lower_at(const CodePoints& cps, std::size_t i) {
  // Only the capital sigma depends on its neighbours; every other character is lowered by itself.
  if (cps[i] != "\u03a3") return to_lower(cps[i]);
  auto skip = [&](std::size_t j, int dir) {
    while (j < cps.size()) {
      std::size_t pos = 0;
      if (!is_case_ignorable(decode_utf8(cps[j], pos))) return j;
      j = dir > 0 ? j + 1 : j - 1;  // wraps past zero to an index beyond the end
    }
    return j;
  };
  // For the first character i - 1 wraps to the largest index, which reads as nothing before it, so
  // a lone sigma is not final.
  const std::size_t before = skip(i - 1, -1), after = skip(i + 1, 1);
  const bool final =
      before < cps.size() && is_cased(cps[before]) && !(after < cps.size() && is_cased(cps[after]));
  return final ? "\u03c2" : "\u03c3";
}

// The ASCII character at `i`, or 0 when it is not one: those need no case tables.
char ascii_at(const CodePoints& cps, std::size_t i) {
  // A NUL character also yields 0 and so takes the callers' table path.
  const std::string_view c = cps[i];
  return c.size() == 1 && (c[0] & 0x80) == 0 ? c[0] : 0;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string py_capitalize(std::string_view s) {
  const auto cps = code_points(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (const char c = ascii_at(cps, i))
      out += i == 0 ? ascii_upper(c) : ascii::lower(c);
    else
      out += i == 0 ? to_title_first(cps[i]) : lower_at(cps, i);
  }
  return out;
}

// A character is title-cased after an uncased one and lowered after a cased one, so "it's" becomes
// "It'S".
std::string py_title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool prev_cased = false;
  const auto cps = code_points(s);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (const char c = ascii_at(cps, i)) {
      out += prev_cased ? ascii::lower(c) : ascii_upper(c);
      // Setting bit 0x20 folds capitals onto small letters, so one range test covers both.
      prev_cased = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      continue;
    }
    const bool cased = is_cased(cps[i]);
    out += prev_cased ? lower_at(cps, i) : to_title_first(cps[i]);
    prev_cased = cased;
  }
  return out;
}

std::size_t line_break_end(std::string_view s, std::size_t pos, std::size_t& next) {
  next = pos;
  const char32_t c = decode_utf8(s, next);
  // "\r\n" is one break, though `next` stops after the "\r". A break ends beyond `pos`, so its end
  // is never the 0 that means none.
  if (c == '\r' && next < s.size() && s[next] == '\n') return next + 1;
  if (c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e ||
      c == 0x85 || c == 0x2028 || c == 0x2029)
    return next;
  return 0;
}

// A closing line break adds no empty line: "a\n" gives one line, "a\n\nb" three, and empty text
// none.
Views py_splitlines(std::string_view s, bool keepends, std::size_t max_lines) {
  Views out;
  each_line(s, keepends, [&](std::string_view line) {
    out.push_back(line);
    return out.size() <= max_lines;
  });
  return out;
}

std::optional<std::string> pad_too_large(std::string_view s, std::int64_t width,
                                         std::string_view fill) {
  // The width is in code points but the limit in bytes: "é" padded to 4 with "é" needs 3 * 2 + 2 =
  // 8 bytes.
  const auto len = static_cast<std::int64_t>(code_point_count(s));
  if (width <= len) return std::nullopt;
  const auto pad = static_cast<std::uint64_t>(width - len);
  if (auto big = too_large(pad, fill.size())) return big;
  return too_large(pad * fill.size() + s.size());
}

std::string py_pad(std::string_view s, std::int64_t width, char align, std::string_view fill) {
  const auto len = static_cast<std::int64_t>(code_point_count(s));
  if (width <= len) return std::string(s);
  const std::int64_t pad = width - len;
  std::int64_t left = 0;
  if (align == '>') left = pad;
  // When the padding is odd, the spare fill goes left if the width is odd too: 2 characters in
  // width 5 get 2 left and 1 right, 1 character in width 4 gets 1 left and 2 right.
  if (align == '^') left = pad / 2 + (pad & width & 1);
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) out += fill;
  out += s;
  for (std::int64_t i = left; i < pad; ++i) out += fill;
  return out;
}

namespace {

// Python's islower and isupper: no character of the other case or of title case, and one at
// least of this case.
bool all_cased_as(std::string_view s, bool upper) {
  // Text with no cased character, empty text included, is neither lower nor upper; uncased ones
  // beside a letter do no harm, so "a1" is lower.
  bool cased = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = decode_utf8(s, pos);
    if (is_titlecase(c) || (upper ? is_lowercase(c) : is_uppercase(c))) return false;
    cased = cased || (upper ? is_uppercase(c) : is_lowercase(c));
  }
  return cased;
}

}  // namespace

bool py_islower(std::string_view s) {
  return all_cased_as(s, false);
}

bool py_isupper(std::string_view s) {
  return all_cased_as(s, true);
}

namespace {

// Decimal digits of other scripts as ASCII ones, as Python's number parsing reads them.
std::string ascii_digits(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    const int d = c < 0x80 ? -1 : decimal_digit_value(c);
    if (d >= 0)
      out += static_cast<char>('0' + d);
    else
      out.append(s.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::optional<double> parse_float(std::string_view s) {
  // py_strip's view points into the temporary from ascii_digits, so it must be copied within this
  // statement.
  const std::string t(py_strip(ascii_digits(s), std::nullopt, true, true));
  std::string clean;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // An underscore needs a digit on both sides: "1_000" passes, "1__0" and "1_.5" do not.
      if (i == 0 || i + 1 == t.size() || !std::isdigit(static_cast<unsigned char>(t[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(t[i + 1])))
        return std::nullopt;
      continue;
    }
    clean += t[i];
  }
  if (clean.empty()) return std::nullopt;
  const std::string lower = ascii::lower(clean);
  std::string_view body = lower;
  const bool neg = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  // strtod would also read hexadecimal such as "0x10"; this filter refuses it. The words for
  // infinity and NaN must be matched before it.
  for (char c : body)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' ||
          c == '-'))
      return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  // strtod stops at what it cannot read, so "1e" leaves the "e" and is refused. A number too
  // large, such as "1e999", comes back as infinity.
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_int(std::string_view s, int base, bool* too_big) {
  const std::string t(py_strip(ascii_digits(s), std::nullopt, true, true));
  std::string_view b = t;
  bool neg = false;
  if (!b.empty() && (b[0] == '-' || b[0] == '+')) {
    neg = b[0] == '-';
    b.remove_prefix(1);
  }
  if (b.size() > 2 && b[0] == '0') {
    const char p = ascii::lower(b[1]);
    const int pb = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    // A prefix counts only if it agrees with `base` or `base` is 0. In base 16 "0b1" keeps its
    // "0b", which are digits there, and gives 177.
    if (pb && (base == pb || base == 0)) {
      base = pb;
      b.remove_prefix(2);
      if (!b.empty() && b[0] == '_') b.remove_prefix(1);
    }
  }
  if (base == 0) base = 10;
  std::string digits;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Drops single inner underscores. A misplaced one stays in `digits`, where from_chars stops at
    // it: "1__0" becomes "1_0" and is refused.
    if (b[i] == '_' && i > 0 && i + 1 < b.size() && b[i - 1] != '_') continue;
    digits += b[i];
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // On overflow from_chars still moves past all the digits, so this test comes first: only a
  // well-formed number can set `too_big`.
  if (p != digits.data() + digits.size()) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << 63;
  // The magnitude 2^63 fits only with a minus sign.
  if (ec == std::errc::result_out_of_range || v > limit || (!neg && v == limit)) {
    if (too_big) *too_big = true;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  // Negating while unsigned lets 2^63 become the lowest int64 without signed overflow.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

}  // namespace qm::support::tmpl
