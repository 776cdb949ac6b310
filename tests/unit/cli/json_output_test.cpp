#include "cli/json_output.hpp"

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

// Reply values reach the printer unchecked: a stray byte is replaced, never thrown on, in
// both key orders the commands use.
TEST(PrettyJson, IndentsByTwoEndsWithNewlineAndReplacesInvalidUtf8) {
  const std::string bad =
      "a\xff"
      "b";
  nlohmann::json sorted{{"z", 1}, {"a", bad}};
  EXPECT_EQ(pretty_json(sorted),
            "{\n  \"a\": \"a\xEF\xBF\xBD"
            "b\",\n  \"z\": 1\n}\n");
  nlohmann::ordered_json ordered{{"z", 1}, {"a", bad}};
  EXPECT_EQ(pretty_json(ordered),
            "{\n  \"z\": 1,\n  \"a\": \"a\xEF\xBF\xBD"
            "b\"\n}\n");
}

TEST(PrintJson, WritesThePrettyTextToStandardOutput) {
  StringWriter out;
  StringWriter err;
  const Io io{out, err};
  ASSERT_TRUE(print_json(io, nlohmann::ordered_json::array({"\xc3"})));
  EXPECT_EQ(out.text(), "[\n  \"\xEF\xBF\xBD\"\n]\n");
  EXPECT_EQ(err.text(), "");
}

// On a terminal the characters that show as something else are written as \u escapes; the
// same values go to a pipe as they are.
TEST(PrintJson, EscapesInvisibleCharactersOnlyOnATerminal) {
  const nlohmann::json value = {{"command", "ls\u202etxt.exe\u200b"}};
  for (const bool terminal : {false, true}) {
    StringWriter out;
    StringWriter err;
    const Io io{out, err, terminal};
    ASSERT_TRUE(print_json(io, value));
    EXPECT_EQ(out.text(),
              terminal ? "{\n  \"command\": \"ls\\u202etxt.exe\\u200b\"\n}\n" : pretty_json(value));
    EXPECT_EQ(nlohmann::json::parse(out.text()), value);
  }
  EXPECT_EQ(json_for_output("[\"\u200b\"]\n", false), "[\"\u200b\"]\n");
  EXPECT_EQ(json_for_output("[\"\u200b\"]\n", true), "[\"\\u200b\"]\n");
}

}  // namespace
}  // namespace qm::cli
