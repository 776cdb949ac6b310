#include "support/toml.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::support
