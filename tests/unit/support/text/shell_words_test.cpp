/*
 * Tests both directions of shell word handling: splitting a text into words, and quoting a text so
 * that a shell reads it as one word. Splitting is checked against tables of words and error kinds.
 * Quoting is checked against literal results, then against Python's shlex.quote and a real
 * /bin/sh, with texts and verdicts passed as hex so that line breaks and bytes that are not UTF-8
 * survive the trip.
 */
#include "support/text/shell_words.hpp"

#include <gtest/gtest.h>

#include "unit/python_oracle.hpp"

namespace qm::support {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsLikeAPosixShell) {
  struct Case {
    std::string text;
    Words words;
  };
  // Between double quotes a backslash is dropped only before "$", a backtick, a double quote,
  // another backslash or a line feed, so "\x" keeps its backslash. A backslash before a line feed
  // vanishes together with it, joining "a" and "b" into one word. A comment ends at the line feed,
  // so "a # one" followed by "b" still gives two words.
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
    // The check must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.words) << c.text;
  }
}

TEST(ShellWords, RejectsUnclosedQuotesAndDanglingEscapes) {
  using K = ShellWordsError::Kind;
  // A text can have both faults: in the third case the quote is still open when the final
  // backslash is reached, and the open quote is what gets reported.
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

TEST(ShellQuote, QuotesOnlyWhatAShellWouldTakeForMore) {
  // A single quote cannot be escaped between single quotes, so "it's" closes the quoting, adds the
  // apostrophe in double quotes and opens it again: 'it', "'", 's'. The empty text needs a pair of
  // quotes, or the word would disappear from the command.
  const std::pair<std::string, std::string> cases[] = {
      {"sbx000000000000000001", "sbx000000000000000001"},
      {"https://sb1.example.dev:8443/api/v1/files", "https://sb1.example.dev:8443/api/v1/files"},
      {"a@b%c+d=e,f_g-h", "a@b%c+d=e,f_g-h"},
      {"", "''"},
      {"sbx1;touch${IFS}pwned", "'sbx1;touch${IFS}pwned'"},
      {"it's", "'it'\"'\"'s'"},
      {"a\nb", "'a\nb'"},
      {"[::1]", "'[::1]'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
}

// Python's shlex.quote decides alike, and /bin/sh reads each quoted word back as the text.
TEST(ShellQuote, AgreesWithPythonAndReadsBackInAShell) {
  const std::vector<std::string> texts = {"sb1",       "",
                                          "a b",       "sbx1;touch${IFS}pwned",
                                          "it's",      "''",
                                          "a\nb\tc",   "$(id)",
                                          "`id`",      "*",
                                          "~",         "[::1]",
                                          "#x",        "x=1",
                                          "-n",        "%s",
                                          "a\\b",      "!!",
                                          "a|b&c>d<e", "{a,b}",
                                          "\"q\"",     "caf\xC3\xA9",
                                          "\xFF\xFE",  "\x1b[2J",
                                          "--",        "@%+=:,./-_"};
  nlohmann::json inputs = nlohmann::json::array();
  // Each entry becomes a two-element array of text and quoted form, which the script unpacks in
  // that order.
  for (const auto& t : texts) inputs.push_back({testing::hex(t), testing::hex(shell_quote(t))});
  // The surrogateescape handler carries bytes such as FF FE through Python's str and back
  // unchanged. The shell command is built as bytes, and printf with '%s' prints its argument
  // without reading escapes, taking "-n" as an option or adding a line feed.
  const std::string script =
      "import json, shlex, subprocess, sys\n"
      "for text, quoted in json.load(open(sys.argv[1])):\n"
      "  text, quoted = bytes.fromhex(text), bytes.fromhex(quoted)\n"
      "  same = shlex.quote(text.decode('utf-8', 'surrogateescape'))"
      ".encode('utf-8', 'surrogateescape') == quoted\n"
      "  echoed = subprocess.run(['/bin/sh', '-c', b\"printf '%s' \" + quoted],"
      " capture_output=True).stdout\n"
      "  print(int(same), echoed.hex())\n";
  const auto verdicts = testing::python_lines("shell_quote", script, inputs);
  // The loop indexes verdicts by position in texts, so a short answer has to end the test first.
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The leading 1 says that shlex.quote gave the same quoting; the rest is what the shell
    // echoed. For the empty text the line is "1 " with its trailing space, as print still writes
    // the separator.
    EXPECT_EQ(verdicts[i], "1 " + testing::hex(texts[i])) << texts[i];
  }
}

}  // namespace
}  // namespace qm::support
