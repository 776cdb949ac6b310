#include "support/text/ascii.hpp"

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <string>

namespace qm::support::ascii {
namespace {

// The C library in its default locale ("C", which qm never changes) is the oracle: every byte
// alone and in pairs.
TEST(Ascii, AgreesWithTheCLocaleOnEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const char x = static_cast<char>(i);
    EXPECT_EQ(lower(x), static_cast<char>(std::tolower(i))) << i;
    EXPECT_EQ(lower(std::string(1, x)), std::string(1, static_cast<char>(std::tolower(i)))) << i;
    for (int j = 1; j < 256; ++j) {
      const char a[] = {x == 0 ? 'z' : x, 0};
      const char b[] = {static_cast<char>(j), 0};
      ASSERT_EQ(iequals(a, b), strcasecmp(a, b) == 0) << i << " " << j;
    }
  }
}

TEST(Ascii, IequalsTable) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  for (const auto& c : {
           Case{"WebSocket", "websocket", true},
           Case{"Content-Type", "content-type", true},
           Case{"", "", true},
           Case{"scratch", "scratc", false},
           Case{"as", "AS ", false},
           // Only ASCII letters fold: U+00C9 and U+00E9 stay apart, and so do '@' and '`'.
           Case{"\u00c9", "\u00e9", false},
           Case{"@", "`", false},
           Case{std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
       }) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, LowerKeepsOtherBytes) {
  EXPECT_EQ(lower("Text/Event-Stream; Charset=UTF-8"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(lower("\u00c9COLE \xff"), "\u00c9cole \xff");
}

}  // namespace
}  // namespace qm::support::ascii
