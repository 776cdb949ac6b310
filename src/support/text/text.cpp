#include "support/text/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "support/text/icu.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

std::string_view trim_unicode_space(std::string_view text) {
  return trim_white_space(text);
}

namespace {

// Characters that a terminal shows as something else than themselves, so that one name or id
// could pass for another: the invisible formatting controls of bidirectional text (Unicode's
// Bidi_Control), which reorder what follows them; characters that display as nothing (the
// format characters other than the prepended concatenation marks, which show as signs, and
// every code point that is ignorable by default, assigned or not: zero width spaces and
// joiners, the Hangul fillers, tags; the noncharacters); and the line and paragraph
// separators, which break the line. Variation selectors are judged by what they follow
// (`stray_selector`).
bool shown_escaped(char32_t c) {
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x061C:  // Arabic letter mark
    case 0x180E:  // Mongolian vowel separator
    case 0x3164:  // Hangul filler
    case 0xFEFF:  // zero width no-break space (byte order mark)
    case 0xFFA0:  // halfwidth Hangul filler
      return true;
    default:
      break;
  }
  return (c >= 0x115F && c <= 0x1160) ||    // Hangul choseong and jungseong fillers
         (c >= 0x17B4 && c <= 0x17B5) ||    // Khmer inherent vowels, which are not written
         (c >= 0x200B && c <= 0x200F) ||    // zero width space, joiners, marks
         (c >= 0x2028 && c <= 0x202E) ||    // line and paragraph separators, embeddings
         (c >= 0x2060 && c <= 0x206F) ||    // word joiner, invisible operators, isolates
         (c >= 0xFFF0 && c <= 0xFFFB) ||    // unassigned; interlinear annotation
         (c >= 0x13430 && c <= 0x1343F) ||  // Egyptian hieroglyph format controls
         (c >= 0x1BCA0 && c <= 0x1BCA3) ||  // shorthand format controls
         (c >= 0x1D173 && c <= 0x1D17A) ||  // musical formatting
         (c >= 0xE0000 && c <= 0xE00FF) ||  // tags, and the unassigned code points around them
         (c >= 0xE01F0 && c <= 0xE0FFF) ||  // unassigned, after the variation selectors
         // Noncharacters, which have no width in the C library: a terminal that takes its
         // widths from it (tmux) shows nothing for them.
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// A variation selector that follows a character it cannot vary, and so displays as nothing
// ("we\ufe0fb"). One after an emoji ("\u2764\ufe0f", the keycaps), an ideograph or, for the
// Mongolian selectors, a Mongolian letter picks how that character is drawn and is kept.
bool stray_selector(char32_t c, char32_t before) {
  if ((c >= 0x180B && c <= 0x180D) || c == 0x180F) return before < 0x1800 || before > 0x18AF;
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) {
    const auto& u = icu();
    return !u.has_binary_property(before, UCHAR_EMOJI) &&
           !u.has_binary_property(before, UCHAR_IDEOGRAPHIC);
  }
  return false;
}

bool extends_grapheme(char32_t c) {
  const auto& u = icu();
  return u.has_binary_property(c, UCHAR_GRAPHEME_EXTEND) ||
         u.has_binary_property(c, UCHAR_EMOJI_MODIFIER);
}

// A zero width joiner at `at` (3 bytes) that joins two pictographs into one emoji ("👩‍💻"):
// a pictograph, maybe followed by modifiers and variation selectors, before it, and one after.
bool joins_emoji(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t before = decode_utf8(text, pos);
    if (pos != end) return false;
    if (icu().has_binary_property(before, UCHAR_EXTENDED_PICTOGRAPHIC)) break;
    if (!extends_grapheme(before)) return false;
    end = start;
  }
  if (end == 0) return false;
  std::size_t pos = at + 3;
  if (pos >= text.size()) return false;
  const char32_t after = decode_utf8(text, pos);
  return icu().has_binary_property(after, UCHAR_EXTENDED_PICTOGRAPHIC);
}

}  // namespace

namespace {

// Bytes that may need escaping: all but printable ASCII.
bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x7F;
}

// The end of the run of printable ASCII that starts at `from`, eight bytes at a step.
std::size_t plain_ascii_end(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t end = from;
  while (text.size() - end >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + end, 8);
    // A byte below 0x20, or one at 0x7F or above: the step's bytes are taken one by one.
    if ((((w - kOnes * 0x20) & ~w) | ((w + kOnes) | w)) & kHighs) break;
    end += 8;
  }
  while (end < text.size() && plain_ascii(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

// A character as JSON escapes it: "\u001b", "\u200b", or beyond the first plane its UTF-16
// pair, "\udb40\udc41".
std::string_view json_escape(char32_t cp, char (&buf)[16]) {
  if (cp <= 0xFFFF)
    return {buf, fmt::format_to_n(buf, sizeof buf, "\\u{:04x}", std::uint32_t(cp)).size};
  const std::uint32_t v = cp - 0x10000;
  return {buf, fmt::format_to_n(buf, sizeof buf, "\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10),
                                0xDC00 + (v & 0x3FF))
                   .size};
}

// A control character as "\x1b"; any other character as "\u200b" or "\U000e0041". With
// `json`, either as JSON escapes it.
std::string_view control_escape(char32_t cp, char (&buf)[16], bool json) {
  if (json) return json_escape(cp, buf);
  return {buf, fmt::format_to_n(buf, sizeof buf, "\\x{:02x}", std::uint32_t(cp)).size};
}
std::string_view char_escape(char32_t cp, char (&buf)[16], bool json) {
  if (json) return json_escape(cp, buf);
  return {buf, (cp > 0xFFFF ? fmt::format_to_n(buf, sizeof buf, "\\U{:08x}", std::uint32_t(cp))
                            : fmt::format_to_n(buf, sizeof buf, "\\u{:04x}", std::uint32_t(cp)))
                   .size};
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeRule rule) {
  char buf[16];
  char32_t before = 0;  // the code point before this one, as written
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain_ascii(c)) {
      // Most text is plain ASCII: copy the run whole.
      const std::size_t end = plain_ascii_end(text, i);
      out.append(text.substr(i, end - i));
      before = static_cast<unsigned char>(text[end - 1]);
      i = end;
      continue;
    }
    if (c < 0x80) {
      before = c;
      if (!rule.line_breaks && (c == '\n' || c == '\t')) {
        out += static_cast<char>(c);
      } else {
        out += control_escape(c, buf, rule.json);
      }
      ++i;
      continue;
    }
    std::size_t next = i;
    const char32_t cp = decode_utf8(text, next);
    if (next == i + 1) {
      // Not UTF-8: the byte is kept; a terminal shows it as a replacement character.
      out += static_cast<char>(c);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      // The C1 controls.
      out += control_escape(cp, buf, rule.json);
    } else if (((rule.line_breaks || rule.json) && (cp == 0x2028 || cp == 0x2029)) ||
               (rule.invisible && ((shown_escaped(cp) && !(cp == 0x200D && joins_emoji(text, i))) ||
                                   stray_selector(cp, before)))) {
      out += char_escape(cp, buf, rule.json);
    } else {
      out.append(text.substr(i, next - i));
    }
    before = next == i + 1 ? 0xFFFD : cp;
    i = next;
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, {.line_breaks = false, .invisible = true});
  return out;
}

std::string escape_json_for_terminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  append_escaped(out, json, {.line_breaks = false, .invisible = true, .json = true});
  return out;
}

std::string escape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_field(out, text);
  return out;
}

void append_field(std::string& out, std::string_view text) {
  append_escaped(out, text, {.line_breaks = true, .invisible = false});
}

std::string escape_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, {.line_breaks = true, .invisible = true});
  return out;
}

std::string for_terminal(std::string_view text, bool terminal) {
  return terminal ? escape_controls(text) : std::string(text);
}

std::string field_for_terminal(std::string_view text, bool terminal) {
  return terminal ? escape_field(text) : std::string(text);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace qm::support
