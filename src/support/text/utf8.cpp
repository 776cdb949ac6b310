#include "support/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qm::support {

namespace {

// Length of the valid sequence starting at `pos` (1 to 4), or 0 when it is not one; the
// decoded value goes to `cp`.
std::size_t sequence_at(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > text.size() - pos) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::size_t utf8_valid_up_to(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    // Text is nearly all ASCII: eight such bytes are passed over at once.
    if (std::uint64_t word; text.size() - pos >= 8) {
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    const std::size_t len = sequence_at(text, pos, cp);
    if (len == 0) break;
    pos += len;
  }
  return pos;
}

bool is_valid_utf8(std::string_view text) {
  return utf8_valid_up_to(text) == text.size();
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t len = sequence_at(text, pos, cp);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, put_utf8(bytes, cp));
}

}  // namespace qm::support
