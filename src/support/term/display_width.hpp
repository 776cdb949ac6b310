#pragma once

// Width of text in terminal columns: East Asian wide and fullwidth characters take two
// columns, combining marks, format characters and control characters none, everything
// else one. Invalid UTF-8 bytes count one column each, as terminals show a replacement.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/text/utf8.hpp"

namespace qm::support {

// Columns taken by one code point: 0, 1 or 2.
int char_width(char32_t cp);

// Columns taken by a UTF-8 text.
std::size_t display_width(std::string_view text);

// The longest prefix of `text` that fits in `max_columns`, never splitting a character;
// zero-width characters that follow the last kept character stay with it.
std::string_view truncate_to_width(std::string_view text, std::size_t max_columns);

}  // namespace qm::support
