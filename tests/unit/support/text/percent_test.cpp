/*
 * Checks URL and form encoding and decoding against fixed expected strings, and again against
 * outside judges. Accepted path segments go through the project's own URL parser and then, in one
 * batch, to Python's quote, while form pairs go to Python's urlencode on a command line. The fixed
 * tables catch a change in the rules; the Python runs catch a table that is itself mistaken.
 */
#include "support/text/percent.hpp"

#include <gtest/gtest.h>

#include "support/net/url.hpp"
#include "unit/core_test_support.hpp"
#include "unit/python_oracle.hpp"

namespace qm::support {
namespace {

// The form encoder differs on two of these characters: it writes a space as "+" and "~" as "%7E".
TEST(Percent, PathSegmentKeepsOnlyUnreserved) {
  EXPECT_EQ(encode_path_segment(""), "");
  EXPECT_EQ(encode_path_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_path_segment("a/b c%d+e"), "a%2Fb%20c%25d%2Be");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_query_component("x=y&z"), "x%3Dy%26z");
}

// A text that URL rules would drop or climb is refused; anything else is one segment, which a
// URL parser keeps as one and decodes back to the text, encoded as Python's quote encodes it.
TEST(Percent, PathSegmentIsOneSegmentOrRefused) {
  using Want = std::expected<std::string, SegmentRefusal>;
  const auto refused = [](SegmentRefusal r) { return Want(std::unexpect, r); };
  // A "%" in the text is itself encoded, so "%2e" becomes "%252e" and decodes back to "%2e" rather
  // than to a dot.
  const std::vector<std::pair<std::string, Want>> cases = {
      {"", refused(SegmentRefusal::Empty)},
      {".", refused(SegmentRefusal::Dots)},
      {"..", refused(SegmentRefusal::Dots)},
      {"...", "..."},
      {".x", ".x"},
      {"/", "%2F"},
      {"../x", "..%2Fx"},
      {"\\", "%5C"},
      {"%", "%25"},
      {"%2e", "%252e"},
      {"%2E%2E", "%252E%252E"},
      {"?", "%3F"},
      {"#", "%23"},
      {"a b;c=d@e:f", "a%20b%3Bc%3Dd%40e%3Af"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
      {std::string("\x00\xFF", 2), "%00%FF"},
      {"sess-0001", "sess-0001"},
      {"bld_9.Z~", "bld_9.Z~"},
  };
  nlohmann::json accepted = nlohmann::json::array();
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = path_segment(text);
    EXPECT_EQ(got, want);
    if (!got) continue;
    // Hex keeps the NUL and the byte FF intact, since a JSON string has to be valid UTF-8.
    accepted.push_back(testing::hex(text));
    // With a neighbour on both sides, a segment that was dropped, split or resolved as a dot would
    // change the list compared below.
    auto url = parse_url("http://h/a/" + *got + "/b");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path_segments, (std::vector<std::string>{"a", *got, "b"}));
    EXPECT_EQ(percent_decode(*got), text);
  }
  // An empty safe set matters: quote leaves "/" alone by default.
  auto theirs = testing::python_lines("path_segment",
                                      "import json, sys, urllib.parse as u\n"
                                      "for h in json.load(open(sys.argv[1])):\n"
                                      "    print(u.quote(bytes.fromhex(h), safe=''))\n",
                                      accepted);
  std::vector<std::string> ours;
  for (const auto& [text, want] : cases)
    if (want) ours.push_back(*want);
  EXPECT_EQ(theirs, ours);
}

TEST(Percent, FormEncodingMatchesPython) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"path", "/tmp/a b/c+d"},      {"body", "disk full"}, {"tok", "a/b=c*-._"},
      {"u", "\xC3\xA9\xE2\x82\xAC"}, {"empty", ""},         {"ctl", "\x01\x7f!'()"}};
  std::string ours = form_urlencode(pairs);
  // Python's urlencode with quote_via=quote_plus and safe="*" is the same serialiser, except
  // that it keeps "~", which the form serialiser encodes (checked below).
  std::string args;
  // Keys and values alternate, and the script pairs them again with a[::2] and a[1::2]. An empty
  // value must still arrive as an argument, or later pairs would shift.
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
  // Hex digits count in either case; "%zz" and the cut "%4" stay as they are.
  EXPECT_EQ(percent_decode("a%2Fb%2fc%zz%4"), "a/b/c%zz%4");
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");
  // The empty piece between "&&" gives no pair, "b" without "=" gets an empty value, and "=v"
  // keeps its empty key.
  auto pairs = form_urldecode("a=1&&b&c=x%20y+z&=v&next=2");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "x y z"}, {"", "v"}, {"next", "2"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(form_urldecode(form_urlencode(expected)), expected);
}

}  // namespace
}  // namespace qm::support
