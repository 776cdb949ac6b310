/*
 * Checks two low-level JSON readers against the strict JsonReader by giving both sides the same
 * text and comparing the outcome. Strings go through read_bounded, whose kept start, full size and
 * stopping point must match what the strict reader decodes. The skipping tests compare acceptance
 * alone, then go to nesting the strict reader's depth limit rules out.
 */
#include "support/json/json_cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qm::support::JsonCursor;
using qm::support::JsonReader;
using qm::support::JsonScanner;

// The bounded read of the string at the start of `text`: what it kept, the whole size, and
// where it stopped; nothing where it refused the string.
struct Bounded {
  std::string start;
  std::size_t size = 0;
  std::size_t end = 0;
};
// The opening quote is eaten here because string_start begins just after it. The scanner works on
// pointers into `text`, so `end` comes out as an offset from the text's first byte.
std::optional<Bounded> read_bounded(const std::string& text, std::size_t keep) {
  JsonScanner s(text.data(), text.data() + text.size());
  Bounded b;
  if (!s.eat('"') || !s.string_start(keep, b.start, b.size)) return std::nullopt;
  b.end = static_cast<std::size_t>(s.pos() - text.data());
  return b;
}

TEST(JsonScannerStringStart, KeepsTheStartTheStrictReaderDecodes) {
  const std::vector<std::string> strings = {
      R"("")",
      R"("plain")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("caf\u00e9 \u00E9\u0000")",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
      R"("ab\ud83d\ude00cd")",
      R"("\u20ac\ud800\udc00\udbff\udfff")",
      // Escapes on both sides of the vector scan's sixteen-byte blocks.
      R"("0123456789abcde\n0123456789abcd\u00e9fghijklmnopqrstuvwxyz\\")",
  };
  for (const auto& text : strings) {
    JsonReader r(text);
    const auto whole = r.read_string();
    ASSERT_TRUE(whole.has_value()) << text;
    // The bound runs from zero to two past the decoded size, so cuts inside a multi-byte
    // character, an exact fit and spare room are all met. substr clamps to the string's length,
    // which makes the last two rounds expect the whole string.
    for (std::size_t keep = 0; keep <= whole->size() + 2; ++keep) {
      SCOPED_TRACE(text + " keeping " + std::to_string(keep));
      // Text after the string is left for the caller.
      const auto got = read_bounded(text + ",1", keep);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->start, whole->substr(0, keep));
      EXPECT_EQ(got->size, whole->size());
      EXPECT_EQ(got->end, r.index());
    }
  }
}

TEST(JsonScannerStringStart, CutsAtTheByteNotTheCharacter) {
  // The pair stands for four bytes, of which the bound keeps the first.
  const auto got = read_bounded(R"("ab\ud83d\ude00cd")", 3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->start, "ab\xf0");
  EXPECT_EQ(got->size, 8u);
  // Appends to what the caller already holds, up to the bound in all.
  std::string start = "held";
  std::size_t size = 0;
  const std::string text = R"("more")";
  JsonScanner t(text.data(), text.data() + text.size());
  // The bound of 6 counts the four bytes of "held", leaving room for "mo", while `size` counts
  // just the string that was read.
  ASSERT_TRUE(t.eat('"') && t.string_start(6, start, size));
  EXPECT_EQ(start, "heldmo");
  EXPECT_EQ(size, 4u);
}

TEST(JsonScannerStringStart, RefusesWhatTheStrictReaderRefuses) {
  const std::vector<std::string> strings = {
      R"(")",
      R"("unterminated)",
      R"("ends in a backslash\)",
      "\"control \x01 character\"",
      "\"raw\nnewline\"",
      R"("bad \x escape")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\ude00 lone low")",
      R"("\ud83d lone high")",
      R"("\ud83d)",
      R"("\ud83d\n")",
      R"("\ud83d\u0041")",
      R"("\ud83d\ud83d")",
      R"("\ud83d\ude0")",
      "\"bad \xc3\"",
      "\"\xff\"",
      "\"\xed\xa0\x80 encoded surrogate\"",
      "\"\xc0\xaf overlong\"",
      "\"cut \xe2\x82",
  };
  for (const auto& text : strings) {
    SCOPED_TRACE(text);
    JsonReader r(text);
    ASSERT_FALSE(r.read_string().has_value());
    // A fault must be found even past the kept part: in "bad \x escape" it follows four decoded
    // bytes, beyond bounds 0 and 3.
    for (std::size_t keep : {0u, 3u, 1000u}) EXPECT_FALSE(read_bounded(text, keep).has_value());
  }
}

TEST(JsonCursorSkipAnyDepth, AcceptsWhatTheStrictReaderAcceptsAtAnyDepth) {
  const std::vector<std::string> values = {
      R"({})",
      R"([])",
      R"( { "a" : [ 1 , -2.5e+3 , 0.1 , true , false , null , { } , [ ] ] , "b" : "\u00e9" } )",
      R"([[[{"a":[{"b":"c\"d"}]}]]])",
      R"(123456789012345678901234567890)",
      R"(1e400)",
      R"(-0)",
      R"(01)",
      R"(1.)",
      R"(-)",
      R"([1,])",
      R"([1 2])",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":1])",
      R"([1})",
      R"(tru)",
      R"(nul)",
      R"(+1)",
      "[\"\xff\"]",
      R"({"\ud800":1})",
      "",
  };
  for (const auto& text : values) {
    SCOPED_TRACE(text);
    JsonReader r(text);
    // The expected verdict comes from the strict reader, so the table needs no answers of its own.
    // The value must also be the last thing in the text.
    const bool strict =
        r.peek_ws().has_value() && r.skip_value().has_value() && r.end().has_value();
    JsonCursor c(text);
    c.ws();
    EXPECT_EQ(c.skip_any_depth() && c.finish(), strict);
  }
  // Beyond the strict reader's depth limit.
  const std::string deep = std::string(100000, '[') + "{\"a\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}" + std::string(100000, ']');
  // The object sits between two runs of 100000 arrays, so closers must be matched by kind as well
  // as counted.
  JsonCursor c(deep);
  EXPECT_TRUE(c.skip_any_depth() && c.finish());
  const std::string unclosed = std::string(100000, '[') + std::string(99999, ']');
  JsonCursor u(unclosed);
  EXPECT_FALSE(u.skip_any_depth() && u.finish());
}

}  // namespace
