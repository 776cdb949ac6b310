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

// Python's bytes.decode("utf-8", "replace") is the model of the first rule; the second differs
// only where a sequence is cut short. "~" stands for U+FFFD.
TEST(Utf8, LossyRules) {
  struct Case {
    std::string bytes;
    std::string per_subpart;
    std::string per_byte;
  };
  const auto shown = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '~') {
        out += "\xEF\xBF\xBD";
      } else {
        out += c;
      }
    }
    return out;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a~b", "a~b"},
      {"\xE2\x82", "~", "~~"},         // truncated at the end
      {"\xE2\x82x", "~x", "~~x"},      // a continuation byte missing
      {"\xED\xA0\x80", "~~~", "~~~"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "~", "~~~"},
      {"\xC0\xAF", "~~", "~~"},                    // overlong
      {"\xE0\x80\xAF", "~~~", "~~~"},              // overlong
      {"\xF4\x90\x80\x80", "~~~~", "~~~~"},        // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", "~~~~~", "~~~~~"},  // no such lead byte
      {"\x80\xBF", "~~", "~~"},                    // lone continuation bytes
      {"a\xC3", "a~", "a~"},
      {"\xF1\x80\x80\xE1\x80\xC2", "~~~", "~~~~~~"},  // three cut sequences
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), shown(c.per_subpart)) << c.bytes;
    EXPECT_EQ(utf8_lossy_per_byte(c.bytes), shown(c.per_byte)) << c.bytes;
  }
}

}  // namespace
}  // namespace qm::support
