#include "support/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::support {
namespace {

// Each text with the length of its longest valid prefix, as Python's strict decoder sees it
// (UnicodeDecodeError.start).
TEST(Utf8, ValidUpTo) {
  struct Case {
    std::string text;
    std::size_t valid;
  };
  const Case cases[] = {
      {"", 0},
      {"caf\xC3\xA9", 5},
      {"\xF0\x9F\x98\x80!", 5},
      {"ab\xC3", 2},                // truncated at the end
      {"ab\xC0\xAF", 2},            // overlong
      {"a\xED\xA0\x80", 1},         // surrogate
      {"a\xF4\x90\x80\x80", 1},     // past U+10FFFF
      {"a\xE2\x82z", 1},            // continuation byte missing
      {std::string("a\0b", 3), 3},  // NUL is valid
      {"\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_up_to(c.text), c.valid) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid == c.text.size()) << c.text;
  }
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  for (char32_t cp :
       {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, cp);
    EXPECT_TRUE(is_valid_utf8(text));
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(text, pos), cp);
    EXPECT_EQ(pos, text.size());
  }
  // An invalid byte decodes as U+FFFD and is skipped alone, so the next character survives.
  std::string text = "\xE2\x82z";
  std::size_t pos = 0;
  EXPECT_EQ(decode_utf8(text, pos), U'\uFFFD');
  EXPECT_EQ(pos, 1u);
}

}  // namespace
}  // namespace qm::support
