#include "support/text/percent.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

TEST(Percent, PathSegmentKeepsOnlyUnreserved) {
  EXPECT_EQ(encode_path_segment(""), "");
  EXPECT_EQ(encode_path_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_path_segment("a/b c%d+e"), "a%2Fb%20c%25d%2Be");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_query_component("x=y&z"), "x%3Dy%26z");
}

// A text that URL rules would drop or climb is refused; anything else is one segment.
TEST(Percent, PathSegmentRefusesWhatUrlRulesRemove) {
  EXPECT_EQ(path_segment(""), std::unexpected(SegmentRefusal::Empty));
  EXPECT_EQ(path_segment("."), std::unexpected(SegmentRefusal::Dots));
  EXPECT_EQ(path_segment(".."), std::unexpected(SegmentRefusal::Dots));
  EXPECT_EQ(path_segment("..."), "...");
  EXPECT_EQ(path_segment("../x"), "..%2Fx");
  EXPECT_EQ(path_segment("%2e"), "%252e");
  EXPECT_EQ(path_segment("a b"), "a%20b");
}

TEST(Percent, FormEncodingMatchesPython) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"path", "/tmp/a b/c+d"},      {"body", "disk full"}, {"tok", "a/b=c*-._"},
      {"u", "\xC3\xA9\xE2\x82\xAC"}, {"empty", ""},         {"ctl", "\x01\x7f!'()"}};
  std::string ours = form_urlencode(pairs);
  // Python's urlencode with quote_via=quote_plus and safe="*" is the same serialiser, except
  // that it keeps "~", which the form serialiser encodes (checked below).
  std::string args;
  for (const auto& [k, v] : pairs)
    args += " " + testing::shell_quote(k) + " " + testing::shell_quote(v);
  auto theirs = testing::run_capture(
      "python3 -c 'import sys,urllib.parse as u; a=sys.argv[1:]; "
      "print(u.urlencode(list(zip(a[::2],a[1::2])), safe=\"*\", quote_via=u.quote_plus), "
      "end=\"\")'" +
      args);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ours, *theirs);
  EXPECT_EQ(form_encode("disk full"), "disk+full");
  EXPECT_EQ(form_encode("a~b"), "a%7Eb");
}

TEST(Percent, Decoding) {
  EXPECT_EQ(percent_decode("a%2Fb%2fc%zz%4"), "a/b/c%zz%4");
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");
  auto pairs = form_urldecode("a=1&&b&c=x%20y+z&=v&next=2");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "x y z"}, {"", "v"}, {"next", "2"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(form_urldecode(form_urlencode(expected)), expected);
}

}  // namespace
}  // namespace qm::support
