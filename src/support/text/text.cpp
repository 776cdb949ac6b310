#include "support/text/text.hpp"

#include <fmt/format.h>

#include <cstdint>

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
// Bidi_Control), which reorder what follows them; characters that display as nothing (zero
// width spaces and joiners, the word joiner and invisible operators, the byte order mark, the
// soft hyphen, tags); and the line and paragraph separators, which break the line.
bool shown_escaped(char32_t c) {
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x061C:  // Arabic letter mark
    case 0x180E:  // Mongolian vowel separator
    case 0xFEFF:  // zero width no-break space (byte order mark)
      return true;
    default:
      break;
  }
  return (c >= 0x17B4 && c <= 0x17B5) ||    // Khmer inherent vowels, which are not written
         (c >= 0x200B && c <= 0x200F) ||    // zero width space, joiners, marks
         (c >= 0x2028 && c <= 0x202E) ||    // line and paragraph separators, embeddings
         (c >= 0x2060 && c <= 0x2064) ||    // word joiner, invisible operators
         (c >= 0x2066 && c <= 0x206F) ||    // isolates, deprecated format characters
         (c >= 0x1BCA0 && c <= 0x1BCA3) ||  // shorthand format controls
         (c >= 0x1D173 && c <= 0x1D17A) ||  // musical formatting
         (c >= 0xE0000 && c <= 0xE007F);    // tags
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

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t before = 0;  // the code point before this one, as written
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      before = c;
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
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
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
    } else if ((shown_escaped(cp) && !(cp == 0x200D && joins_emoji(text, i))) ||
               stray_selector(cp, before)) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp))
                         : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, next - i));
    }
    before = next == i + 1 ? 0xFFFD : cp;
    i = next;
  }
  return out;
}

std::string for_terminal(std::string_view text, bool terminal) {
  return terminal ? escape_controls(text) : std::string(text);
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
