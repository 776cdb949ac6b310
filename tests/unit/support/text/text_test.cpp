#include "support/text/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "support/text/icu.hpp"
#include "support/text/unicode.hpp"

namespace qm::support {
namespace {

TEST(Text, TrimUnicodeSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"  a b \t\n", "a b"},
           {"\u00a0\u3000x\u2003", "x"},
           {"\u1680\u2028\u2029\u202f\u205f\u0085x\u200a", "x"},
           {" \u00e9 ", "\u00e9"},
           {"   ", ""},
           {"", ""},
           {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
           // Bytes that are not UTF-8 are never white space, whatever they would decode to.
           {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong U+0020
           {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
           {"x \x80", "x \x80"},
           {"\xE3\x80", "\xE3\x80"},  // a cut U+3000
       }) {
    EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
  }
}

// The one white-space table is ICU's White_Space property, code point for code point.
TEST(Text, WhiteSpaceTableIsTheUnicodeProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(qm::support::icu().has_binary_property(
                                     static_cast<UChar32>(c), UCHAR_WHITE_SPACE)))
        << static_cast<std::uint32_t>(c);
  }
}

TEST(Text, EscapeControls) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain \u00e9 text", "plain \u00e9 text"},
           {"line\nand\ttab", "line\nand\ttab"},
           {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
           {"red \x1b[31mX\x1b[0m", "red \\x1b[31mX\\x1b[0m"},
           {"cr\rhide", "cr\\x0dhide"},
           {std::string("nul\0!", 5), "nul\\x00!"},
           {"del\x7f", "del\\x7f"},
           {"c1 \u009b31m \u0085", "c1 \\x9b31m \\x85"},
           {"\u00a0 is no control", "\u00a0 is no control"},
       }) {
    EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
  }
  EXPECT_EQ(for_terminal("a\x1b", false), "a\x1b");
  EXPECT_EQ(for_terminal("a\x1b", true), "a\\x1b");
}

// Python's str.replace is the model: left to right, no overlap, the replacement not searched.
TEST(Text, ReplaceAll) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"a__b____c", "__", "_", "a_b__c"},
           {"https://x/https://", "https://", "wss://", "wss://x/wss://"},
           {"{n}{n}", "{n}", "{n}{n}", "{n}{n}{n}{n}"},
           {"aaa", "aa", "a", "aa"},
           {"", "x", "y", ""},
           {"abc", "d", "e", "abc"},
           {"xx", "x", "", ""},
       }) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text << " " << c.from;
  }
}

}  // namespace
}  // namespace qm::support
