#include "support/toml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

TEST(Toml, ParseErrorsCarryPosition) {
  auto bad = parse_toml("a = 1\nb = = 2\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 2u);
  EXPECT_TRUE(bad.error().text().starts_with("TOML parse error at line 2, column "))
      << bad.error().text();
  EXPECT_FALSE(parse_toml("a = 1\na = 2\n"));  // duplicate keys are refused
  EXPECT_TRUE(parse_toml(""));
}

TEST(Toml, StringAtDottedPath) {
  auto t = parse_toml(
      "top = \"t\"\nnum = 3\n[quillmarsh]\napi_url = \"https://x\"\nport = 1\n"
      "[a.b]\nc = \"deep\"\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(toml_string_at(*t, "top"), "t");
  EXPECT_EQ(toml_string_at(*t, "quillmarsh.api_url"), "https://x");
  EXPECT_EQ(toml_string_at(*t, "a.b.c"), "deep");
  EXPECT_EQ(toml_string_at(*t, "quillmarsh.port"), std::nullopt);
  EXPECT_EQ(toml_string_at(*t, "num"), std::nullopt);
  EXPECT_EQ(toml_string_at(*t, "top.x"), std::nullopt);  // through a non-table
  EXPECT_EQ(toml_string_at(*t, "missing.x"), std::nullopt);
}

TEST(Toml, WrittenTextReadsBackInPython) {
  TomlTable t;
  t.insert("plain", "quote \" backslash \\ newline \n tab \t unicode \xC3\xA9 ctl \x01");
  t.insert("count", 42);
  toml::table inner;
  inner.insert("token", "tok");
  inner.insert("organization", "org");
  t.insert("https://api.example.com:8443/x", std::move(inner));
  auto text = to_toml_string(t);
  ASSERT_TRUE(text);
  testing::TempDir dir;
  testing::write_text(dir / "t.toml", *text);
  auto json = testing::python_toml_as_json(dir / "t.toml");
  ASSERT_TRUE(json) << *text;
  EXPECT_EQ(*json,
            "{\"count\": 42, \"https://api.example.com:8443/x\": {\"organization\": \"org\", "
            "\"token\": \"tok\"}, \"plain\": \"quote \\\" backslash \\\\ newline \\n tab \\t "
            "unicode \\u00e9 ctl \\u0001\"}\n");
  auto back = parse_toml(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// The table as JSON, the way Python's json module renders what tomllib read.
nlohmann::json as_json(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = as_json(v);
    return out;
  }
  if (const auto* a = n.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *a) out.push_back(as_json(e));
    return out;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* b = n.as_boolean()) return b->get();
  return nullptr;
}

// Odd keys and values, as keys of the top level, of sections, of inline tables and of tables
// in arrays: each must come back unchanged from our reader and from Python's tomllib.
TEST(Toml, OddKeysAndValuesRoundTrip) {
  const std::vector<std::string> texts = {
      "owner's",
      "tab\tkey",
      "new\nline",
      "b\xC3\xBC"
      "cher",
      "",
      "a.b",
      "a b",
      "\"q\"",
      "back\\slash",
      "plain_key-1",
      "+plus",
      "ctl\x01\x1B\x7F",
      "\r\n",
      "#hash",
      "=",
      "[x]",
      "'''",
      "\"\"\"",
      "\nleading newline",
      "trailing\\",
      "\xF0\x9F\x90\x8D",
      "1.5",
      "true",
  };
  TomlTable t;
  toml::table section;
  toml::table inline_table;
  inline_table.is_inline(true);
  toml::array sections;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& key = texts[i];
    const std::string& value = texts[(i + 7) % texts.size()];
    t.insert(key, value);
    section.insert(key, value);
    inline_table.insert(key, value);
    toml::table element;
    element.insert(key, value);
    sections.push_back(std::move(element));
  }
  t.insert("owner's section", section);
  t.insert("inline\ttable", inline_table);
  t.insert("tables'", sections);
  toml::table deep;
  deep.insert("x", section);
  t.insert("only \"tables\"", std::move(deep));

  auto text = to_toml_string(t);
  ASSERT_TRUE(text) << text.error().text();
  auto back = parse_toml(*text);
  ASSERT_TRUE(back) << back.error().text() << "\n" << *text;
  EXPECT_EQ(*back, t) << *text;

  testing::TempDir dir;
  testing::write_text(dir / "t.toml", *text);
  auto json = testing::python_toml_as_json(dir / "t.toml");
  ASSERT_TRUE(json) << *text;
  EXPECT_EQ(nlohmann::json::parse(*json), as_json(t)) << *text;
}

TEST(Toml, TextThatWouldNotReadBackIsAnError) {
  for (const std::string bad : {"\xFF", "a\xC3", "\xED\xA0\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    TomlTable as_value;
    as_value.insert("k", bad);
    EXPECT_FALSE(to_toml_string(as_value));
    TomlTable as_key;
    as_key.insert(bad, "v");
    EXPECT_FALSE(to_toml_string(as_key));
  }
  // A NaN reads back as a NaN: that is the same value, not a mismatch.
  TomlTable nan;
  nan.insert("n", std::nan(""));
  nan.insert("f", 0.1);
  auto text = to_toml_string(nan);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "f = 0.10000000000000001\nn = nan\n");
}

// What TOML 1.1 adds is read; what toml++'s switch adds beyond it is still refused.
TEST(Toml, ReadsTomlOnePointOne) {
  struct Case {
    std::string text;
    std::string path;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"t = {\n  a = \"x\",\n  b = \"y\"\n}\n", "t.b", "y"},
      {"t = { a = \"x\", }\n", "t.a", "x"},
      {"t = {\n  a = \"x\", # a comment\n}\n", "t.a", "x"},
      {"s = \"\\x41\\x7e\\e\"\n", "s", "A~\x1B"},
      {"s = \"\\xc3\"\n", "s", "\xC3\x83"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_toml(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(toml_string_at(*t, c.path), c.value);
  }
  auto times = parse_toml("t = 07:32\nd = 1979-05-27T07:32Z\nl = 1979-05-27 07:32\n");
  ASSERT_TRUE(times) << times.error().text();
  EXPECT_EQ((*times)["t"].value<toml::time>(), (toml::time{7, 32, 0}));
  EXPECT_EQ((*times)["d"].value<toml::date_time>()->time, (toml::time{7, 32, 0}));
  EXPECT_EQ((*times)["l"].value<toml::date_time>()->time, (toml::time{7, 32, 0}));

  for (const std::string bad :
       {"a+b = 1\n", "+ = 1\n",
        "b\xC3\xBC"
        "cher = 1\n",
        "[t\xC3\xA9]\n", "x.\xC3\xA9 = 1\n", "x = 0x1p3\n", "x = -0x1.8p1\n", "x = [1, 0x1p3]\n",
        "t = { a = 1,, }\n", "s = \"\\x4\"\n", "t = 7:32\n",
        // After letters of several bytes on the same line.
        "t = { \"\xC3\xA9\xC3\xA9\" = 1, b\xC3\xBC"
        "cher = 2 }\n",
        "x = [\"\xC3\xA9\xE3\x81\x82\", 0x1p3]\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_toml(bad));
  }
  // Quoted, the same keys are fine; so is a hexadecimal integer.
  auto quoted = parse_toml(
      "\"a+b\" = 1\n'b\xC3\xBC"
      "cher' = 2\n[\"t\xC3\xA9\"]\nx = 0x1f\n");
  ASSERT_TRUE(quoted) << quoted.error().text();
  EXPECT_EQ((*quoted)["t\xC3\xA9"]["x"].value<std::int64_t>(), 31);
  auto after_wide_letters = parse_toml(
      "t = { \"\xC3\xA9\xE3\x81\x82\" = 1, 'b\xC3\xBC"
      "cher' = 2, k = [0.5, \"\xC3\xA9\", 1.5] }\n");
  ASSERT_TRUE(after_wide_letters) << after_wide_letters.error().text();
}

// Letters from the ranges where toml++'s whitespace table had no answer, in every place its
// parser asks that table: refused where TOML allows no such letter, read where it does. Under
// the sanitizers, each of these once stopped the program.
TEST(Toml, NonAsciiLettersOutsideStrings) {
  for (const std::string letter : {"\u00FC", "\u0410", "\u3042", "\uFC00"}) {
    SCOPED_TRACE(letter);
    for (const std::string& bad :
         {letter + " = 1\n", "b" + letter + "cher = 1\n", "a " + letter + " = 1\n",
          "a = 1 " + letter + "\n", "a = true" + letter + "\n", "a = 12" + letter + "\n",
          "[t" + letter + "]\n", "t = { " + letter + " = 1 }\n", "a = [1, " + letter + "]\n",
          "s = \"\"\"x\\" + letter + "\"\"\"\n"}) {
      SCOPED_TRACE(bad);
      EXPECT_FALSE(parse_toml(bad));
    }
    auto good = parse_toml("s = \"\"\"x \\\n   " + letter + "\"\"\"\n# " + letter + "\n'" + letter +
                           "' = \"" + letter + "\"\n");
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(toml_string_at(*good, "s"), "x " + letter);
    EXPECT_EQ(toml_string_at(*good, letter), letter);
  }
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Documents whose tree is deeper than any settings file: each is refused as not TOML before
// any recursion over it (ours or toml++'s) could reach the end of the stack.
TEST(Toml, DeepDocumentsAreRefused) {
  const std::size_t huge = 50000;
  const std::vector<std::string> too_deep = {
      "a" + repeated(".a", huge) + " = 1\n",
      "[a" + repeated(".a", huge) + "]\n",
      "[[a" + repeated(".a", huge) + "]]\n",
      "x = " + repeated("[", huge) + repeated("]", huge) + "\n",
      "x = " + repeated("{a = ", huge) + "1" + repeated("}", huge) + "\n",
      "x = " + repeated("{a.b.c = ", huge) + "1" + repeated("}", huge) + "\n",
      "x = " + repeated("[{a=", huge) + "1" + repeated("}]", huge) + "\n",
      // Each part is shallow; together they are not.
      "[" + repeated("a.", 60) + "a]\n" + repeated("b.", 60) + "b = {c = [[[[[[[[[1]]]]]]]]]}\n",
      // Multi-line inline tables keep their depth across lines.
      "x = {\n" + repeated("a = {\n", 200) + "b = 1" + repeated("}\n", 201),
      "[\"quoted\".b]\n" + repeated("'q'.", 200) + "c = 1\n",
      "\"" + std::string(10, '.') + "\" = 1\n[a" + repeated(".a", 200) + "]\n",
  };
  for (const auto& text : too_deep) {
    SCOPED_TRACE(text.substr(0, 60));
    auto r = parse_toml(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("nesting deeper than"), std::string::npos) << r.error().text();
  }

  // Dots, brackets and braces inside strings and comments are no nesting; nor are many
  // shallow keys, floats or headers one after the other.
  const std::vector<std::string> fine = {
      "s = \"" + repeated("a.[{", 1000) + "\"\n",
      "s = '" + repeated("a.[{", 1000) + "'\n",
      "s = \"\"\"\n" + repeated("a.[{\n", 1000) + "\"\"\"\n",
      "s = '''\n" + repeated("a.[{\n", 1000) + "'''\n",
      "s = \"\"\"a.[{\"\"\"\"\nt = '''a.[{''''\nu = \"\\\"[[[\"\n",
      "# " + repeated("a.[{", 1000) + "\nk = 1\n",
      "\"" + repeated(".", 1000) + "\" = 1\n",
      "x = [" + repeated("1.5, ", 1000) + "1.5]\n",
      "x = [\n" + repeated("{a.b = 1.5},\n", 1000) + "]\n",
      repeated("[t.u]\nk.l = 1.5\n[[v.w]]\nx = {a.b = [[1]]}\n[[v.w]]\n", 1),
      "a" + repeated(".a", 100) + " = 1\n",
      "x = " + repeated("[", 100) + repeated("]", 100) + "\n",
  };
  for (const auto& text : fine) {
    SCOPED_TRACE(text.substr(0, 60));
    auto r = parse_toml(text);
    EXPECT_TRUE(r) << r.error().text();
  }
}

}  // namespace
}  // namespace qm::support
