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

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qm::support
