#include "support/text/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/text/icu.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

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
           // Bidirectional formatting: "exe.txt" would show as "txt.exe".
           {"a\u202etxt.exe", "a\\u202etxt.exe"},
           {"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
            "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
           // Characters that show as nothing or break the line: "we\u200bb" is no "web".
           {"we\u200bb", "we\\u200bb"},
           {"\u00ad\u200c\u200d\u2060\u2064\u206a\ufeff\u180e\U0001d173",
            "\\u00ad\\u200c\\u200d\\u2060\\u2064\\u206a\\ufeff\\u180e\\U0001d173"},
           {"one\u2028two\u2029", "one\\u2028two\\u2029"},
           {"flag\U000e0067\U000e0062\U000e007f", "flag\\U000e0067\\U000e0062\\U000e007f"},
           // A joiner inside an emoji sequence is kept (with modifiers and variation selectors
           // between); one that joins no two pictographs is not.
           {"\U0001f469\u200d\U0001f4bb", "\U0001f469\u200d\U0001f4bb"},
           {"\U0001f469\U0001f3fd\u200d\U0001f4bb", "\U0001f469\U0001f3fd\u200d\U0001f4bb"},
           {"\u2764\ufe0f\u200d\U0001f525", "\u2764\ufe0f\u200d\U0001f525"},
           {"a\u200db", "a\\u200db"},
           {"\U0001f469\u200d", "\U0001f469\\u200d"},
           {"\u200d\U0001f4bb", "\\u200d\U0001f4bb"},
           {"\U0001f469\u200dx", "\U0001f469\\u200dx"},
           {"\U0001f469\u200d\u200d\U0001f4bb", "\U0001f469\\u200d\\u200d\U0001f4bb"},
           // Their neighbours and cut forms are kept; the code points set aside as ignorable
           // are escaped even where unassigned.
           {"\u202f\u2065\u061b", "\u202f\\u2065\u061b"},
           // Fillers that show as blank: "we\u1160b" is no "web".
           {"we\u1160b \u115f\u3164\uffa0", "we\\u1160b \\u115f\\u3164\\uffa0"},
           {"\ufff0\ufff9a\ufffa\ufffb\U00013430\U00013438\U000e0080\U000e01f0\U000e0fff",
            "\\ufff0\\ufff9a\\ufffa\\ufffb\\U00013430\\U00013438\\U000e0080\\U000e01f0"
            "\\U000e0fff"},
           // Noncharacters, which a terminal that takes its widths from the C library shows
           // as nothing: "we\ufffeb" is no "web".
           {"we\ufffeb\ufdd0\ufdef\U0001ffff\U0010fffe",
            "we\\ufffeb\\ufdd0\\ufdef\\U0001ffff\\U0010fffe"},
           // Signs that span the digits after them show, and are kept.
           {"\u0600\u0661\u06dd\U000110bd", "\u0600\u0661\u06dd\U000110bd"},
           // Marks that display as nothing: the grapheme joiner, the Khmer inherent vowels, and
           // variation selectors after a character they cannot vary. After an emoji (keycaps
           // too), an ideograph or a Mongolian letter a selector is kept.
           {"w\u034fe\u17b4b\u17b5", "w\\u034fe\\u17b4b\\u17b5"},
           {"we\ufe0fb\ufe0e", "we\\ufe0fb\\ufe0e"},
           {"a\U000e0100\u180bz\u180f", "a\\U000e0100\\u180bz\\u180f"},
           {"\u2764\ufe0f\ufe0f", "\u2764\ufe0f\\ufe0f"},
           {"\u200b\ufe0f", "\\u200b\\ufe0f"},
           {"\ufe0fweb", "\\ufe0fweb"},
           {"1\ufe0f\u20e3 \u2764\ufe0e \u845b\U000e0100 \u1820\u180b",
            "1\ufe0f\u20e3 \u2764\ufe0e \u845b\U000e0100 \u1820\u180b"},
           {"\xe2\x80", "\xe2\x80"},
           {"\xd8", "\xd8"},
       }) {
    EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
  }
  EXPECT_EQ(for_terminal("a\x1b", false), "a\x1b");
  EXPECT_EQ(for_terminal("a\x1b", true), "a\\x1b");
}

// What is escaped beyond the C0 and C1 controls is, as ICU has the properties, code point for
// code point: Unicode's Bidi_Control, the line and paragraph separators (Zl, Zp), every code
// point that is ignorable by default, assigned or not (it displays as nothing; a variation
// selector alone has nothing to vary), the format characters (Cf) other than the
// prepended concatenation marks, which show as signs, and the noncharacters, which have no
// width.
TEST(Text, EscapedFormattingControlsAreTheInvisibleOnes) {
  const auto& u = qm::support::icu();
  for (char32_t c = 0xA0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, c);
    const auto cp = static_cast<UChar32>(c);
    const auto category = u.char_type(cp);
    const bool invisible = u.has_binary_property(cp, UCHAR_BIDI_CONTROL) ||
                           category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR ||
                           u.has_binary_property(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
                           (category == U_FORMAT_CHAR &&
                            !u.has_binary_property(cp, UCHAR_PREPENDED_CONCATENATION_MARK)) ||
                           u.has_binary_property(cp, UCHAR_NONCHARACTER_CODE_POINT);
    ASSERT_EQ(escape_controls(one) != one, invisible) << static_cast<std::uint32_t>(c);
  }
}

// The three rules apart: a field of a line escapes line breaks and tabs wherever it goes and
// leaves invisible characters to a terminal; a table cell escapes both.
TEST(Text, FieldsAndCellsStayOnTheirLine) {
  struct Case {
    std::string in, field, cell;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "plain", "plain"},
           {"evil\nsbx-forged\trunning", "evil\\x0asbx-forged\\x09running",
            "evil\\x0asbx-forged\\x09running"},
           {"a\r\n\v\f\x1c\u0085b", "a\\x0d\\x0a\\x0b\\x0c\\x1c\\x85b",
            "a\\x0d\\x0a\\x0b\\x0c\\x1c\\x85b"},
           {"one\u2028two\u2029", "one\\u2028two\\u2029", "one\\u2028two\\u2029"},
           {"we\u200bb \u202e", "we\u200bb \u202e", "we\\u200bb \\u202e"},
           {"\U0001f469\u200d\U0001f4bb \u00e9", "\U0001f469\u200d\U0001f4bb \u00e9",
            "\U0001f469\u200d\U0001f4bb \u00e9"},
           {"\xff\xfe", "\xff\xfe", "\xff\xfe"},
       }) {
    EXPECT_EQ(escape_field(c.in), c.field) << c.in;
    EXPECT_EQ(escape_cell(c.in), c.cell) << c.in;
    // A terminal escapes what a field leaves, and nothing twice.
    EXPECT_EQ(escape_controls(escape_field(c.in)), c.cell) << c.in;
    EXPECT_EQ(escape_controls(c.cell), c.cell) << c.in;
  }
  // Plain ASCII is copied in steps of eight bytes: a byte to escape or keep is found at every
  // place of a step, the first and the last byte of the text included.
  for (std::size_t at = 0; at < 24; ++at) {
    for (const auto& [inserted, field] :
         std::vector<std::pair<std::string, std::string>>{{"\n", "\\x0a"},
                                                          {"\x1f", "\\x1f"},
                                                          {"\x7f", "\\x7f"},
                                                          {"~", "~"},
                                                          {" ", " "},
                                                          {"\u00e9", "\u00e9"},
                                                          {"\xff", "\xff"},
                                                          {"\u0085", "\\x85"}}) {
      const std::string plain = "abcdefghijklmnopqrstuvwx";
      std::string in = plain;
      in.insert(at, inserted);
      std::string want = plain;
      want.insert(at, field);
      EXPECT_EQ(escape_field(in), want) << at << " " << field;
    }
  }
}

// A JSON document for a terminal escapes what escape_controls escapes there, as JSON's own
// escapes: nlohmann's reader reads back the same values, and the layout's line feeds stay.
TEST(Text, JsonForATerminalEscapesAsJsonDoes) {
  struct Case {
    std::string value, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"plain \u00e9", "plain \u00e9"},
           {"ls\u202etxt.exe\u200b", "ls\\u202etxt.exe\\u200b"},
           {"tag\U000e0041", "tag\\udb40\\udc41"},
           {"\x7f\u0085\u009b2J", "\\u007f\\u0085\\u009b2J"},
           {"a\u2028b\u2029", "a\\u2028b\\u2029"},
           {"we\ufe0fb \u2764\ufe0f", "we\\ufe0fb \u2764\ufe0f"},
           {"\U0001f469\u200d\U0001f4bb", "\U0001f469\u200d\U0001f4bb"},
           {"\ufffe\U0010ffff", "\\ufffe\\udbff\\udfff"},
       }) {
    const nlohmann::json doc = {{"k", c.value}, {"list", {c.value, 1}}};
    // The writer escapes the C0 controls only: these values are written as they are.
    const std::string written = doc.dump(2);
    const std::string shown = escape_json_for_terminal(written);
    EXPECT_EQ(shown, replace_all(written, c.value, c.shown)) << c.value;
    EXPECT_EQ(nlohmann::json::parse(shown), doc) << shown;
  }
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
