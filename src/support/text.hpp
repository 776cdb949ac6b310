#pragma once

// Small text helpers over UTF-8.

#include <string_view>

namespace qm::support {

// White space as Unicode defines it (the White_Space property).
bool is_unicode_space(char32_t c);

// Removes Unicode white space from both ends of UTF-8 text; bytes that are not valid UTF-8
// are never white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qm::support
