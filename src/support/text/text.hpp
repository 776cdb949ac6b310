#pragma once

// Small text helpers over UTF-8.

#include <string>
#include <string_view>

namespace qm::support {

// Removes Unicode white space from both ends of UTF-8 text; bytes that are not valid UTF-8
// are never white space.
std::string_view trim_unicode_space(std::string_view text);

// Text from elsewhere made safe for a terminal: C0 and C1 control characters (and DEL) other
// than line feed and tab are written as visible escapes ("\x1b", "\x9b"), so that the text cannot
// move the cursor, recolour or retitle the terminal, or hide itself; so are the invisible
// controls of bidirectional text ("\u202e"), so that it cannot show itself reordered, and
// the characters that display as nothing or as a line break ("\u200b", "\u2028", the tags
// "\U000e0041"), so that "we\u200bb" cannot pass for "web". A zero width joiner between two
// pictographs of an emoji is kept. Other bytes are kept.
std::string escape_controls(std::string_view text);

// escape_controls when the text goes to a terminal; the text as it is otherwise.
std::string for_terminal(std::string_view text, bool terminal);

// Every occurrence of `from` (not empty) replaced by `to`, left to right; the replacement is not
// searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace qm::support
