#include "support/text/shell_words.hpp"

#include <gtest/gtest.h>

namespace qm::support {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsLikeAPosixShell) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a b\tc\nd", {"a", "b", "c", "d"}},
      {"a\rb c\xC2\xA0"
       "d",
       {"a\rb",
        "c\xC2\xA0"
        "d"}},  // only space, tab, LF separate
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"a'b'\"c\"d", {"abcd"}},  // touching pieces form one word
      {"'' \"\"", {"", ""}},     // empty quotes are empty words
      {"a\\ b \\'c", {"a b", "'c"}},
      {"a\\\nb", {"ab"}},
      {"'a\\b'", {"a\\b"}},  // no escapes between single quotes
      {"\"\\$ \\` \\\" \\\\ \\x\"", {"$ ` \" \\ \\x"}},
      {"\"a\\\nb\"", {"ab"}},
      {"ubuntu #comment more", {"ubuntu"}},
      {"a#b", {"a#b"}},  // not where a word would begin
      {"'x'#y", {"x#y"}},
      {"a # one\nb", {"a", "b"}},
      {"#only", {}},
  };
  for (const auto& c : cases) {
    auto got = split_shell_words(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.words) << c.text;
  }
}

TEST(ShellWords, RejectsUnclosedQuotesAndDanglingEscapes) {
  using K = ShellWordsError::Kind;
  const std::pair<std::string, K> cases[] = {
      {"'abc", K::UnterminatedQuote},  {"a \"b", K::UnterminatedQuote},
      {"\"b\\", K::UnterminatedQuote}, {"abc\\", K::DanglingEscape},
      {"\\", K::DanglingEscape},
  };
  for (const auto& [text, kind] : cases) {
    auto got = split_shell_words(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind, kind) << text;
  }
  EXPECT_EQ(split_shell_words("'").error().text(), "missing closing quote");
  EXPECT_EQ(split_shell_words("\\").error().text(), "dangling backslash");
  // A backslash taken by a backslash before it is no dangling escape.
  EXPECT_EQ(*split_shell_words("a\\\\"), Words{"a\\"});
}

}  // namespace
}  // namespace qm::support
