#pragma once

// UTF-8 validation, decoding and encoding, shared by every reader and writer of text. A
// valid sequence is the shortest form of a scalar value: no overlong forms, no surrogates,
// nothing past U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::support {

// Length of the longest prefix of `text` that is valid UTF-8.
std::size_t utf8_valid_up_to(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Decodes one code point at `pos`, advancing `pos`. An invalid or truncated sequence
// yields U+FFFD and consumes one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Writes the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF) at `out`, which
// has room for four bytes, and returns the end of what it wrote. Inline: decoders call it per
// escape.
inline char* put_utf8(char* out, char32_t cp) {
  const auto put = [&](char32_t byte) { *out++ = static_cast<char>(byte); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return out;
}

// Appends the UTF-8 form of a scalar value, as `put_utf8` writes it.
void append_utf8(std::string& out, char32_t cp);

// Two lossy decodings, which differ only where a sequence is cut short ("\xE2\x82x"):
// utf8_lossy writes one U+FFFD per maximal invalid subpart (one here), the rule for text a
// server or a child program sent; utf8_lossy_per_byte one per byte that begins no valid
// sequence (two here), the rule of the argument parser when it names a refused value.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy_per_byte(std::string_view bytes);

}  // namespace qm::support
