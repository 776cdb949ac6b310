#include "support/text.hpp"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace qm::support
