#include "support/json/json_write.hpp"

#include <gtest/gtest.h>

namespace qm::support {
namespace {

TEST(CompactJson, OneLineWithoutSpaces) {
  const nlohmann::json sorted = {{"b", {1, 2}}, {"a", {{"x", nullptr}}}};
  EXPECT_EQ(compact_json(sorted), R"({"a":{"x":null},"b":[1,2]})");
  nlohmann::ordered_json ordered;
  ordered["b"] = "caf\u00e9";
  ordered["a"] = true;
  EXPECT_EQ(compact_json(ordered), "{\"b\":\"caf\u00e9\",\"a\":true}");
}

// A string that is not UTF-8 is written with U+FFFD in place of the bad byte, never thrown on.
TEST(CompactJson, InvalidUtf8IsReplaced) {
  EXPECT_EQ(compact_json(nlohmann::json("a\xFF"
                                        "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  nlohmann::ordered_json ordered;
  ordered["k"] = "\xC3";
  EXPECT_EQ(compact_json(ordered), "{\"k\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace qm::support
