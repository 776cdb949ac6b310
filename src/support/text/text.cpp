#include "support/text/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "support/text/unicode.hpp"

namespace qm::support {

std::string_view trim_unicode_space(std::string_view text) {
  return trim_white_space(text);
}

namespace {

// The invisible formatting controls of bidirectional text (Unicode's Bidi_Control) whose UTF-8
// form starts at `i`, else 0: U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069. They
// reorder what follows them, so that one name or id shows as another.
char32_t bidi_control_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
  };
  if (at(i) == 0xD8 && at(i + 1) == 0x9C) return 0x061C;
  if (at(i) != 0xE2) return 0;
  const unsigned b1 = at(i + 1), b2 = at(i + 2);
  const bool bidi = (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
                    (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
  return bidi ? 0x2000 + ((b1 & 0x3F) << 6) + (b2 & 0x3F) : 0;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, as UTF-8.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[++i]));
    } else if (const char32_t bidi = bidi_control_at(text, i)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(bidi));
      i += bidi < 0x800 ? 1 : 2;
    } else {
      out += static_cast<char>(c);
    }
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
