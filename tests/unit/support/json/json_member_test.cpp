/*
 * Checks json_string_member_start, which finds one string member of a document and keeps a bounded
 * start of it, against nlohmann's full parse. The first test compares the two over small valid and
 * broken documents; the second uses large ones to check the bound, the full count and deep
 * nesting.
 */
#include "support/json/json_member.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using qm::support::json_string_member_start;

// nlohmann's reading of the same document: the whole member, or nothing.
std::optional<std::string> whole_member(const std::string& doc, const std::string& key) {
  // With exceptions off, a malformed text gives a discarded value, for which is_object() is false.
  // Broken documents, other top-level kinds, absent keys and non-string members therefore all end
  // as nothing.
  auto value = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

TEST(JsonMember, ReadsAsAWholeDocumentReaderDoes) {
  // A repeated key takes its last value: "first" then 7 gives nothing, 7 then "later" gives
  // "later". An escaped key must match after decoding, and faults after the member still refuse
  // the document, so finding it is no reason to stop reading.
  const std::vector<std::string> docs = {
      R"({"message":"disk full"})",
      R"(  {"a":1,"message":"x"}  )",
      R"({"message":"first","message":"last"})",
      R"({"message":"first","message":7})",
      R"({"message":7,"message":"later"})",
      R"({"messages":"no","mess":"no"})",
      R"({"mess\u0061ge":"escaped key"})",
      R"({"message":"\"\\\/\b\f\n\r\t \u00e9 \ud83d\ude00 caf\u00E9"})",
      R"({"message":"\ud83d"})",
      R"({"message":"\ude00"})",
      R"({"message":"\u12"})",
      R"({"message":"\x"})",
      "{\"message\":\"tab\there\"}",
      "{\"message\":\"caf\xc3\xa9\"}",
      "{\"message\":\"bad \xc3\"}",
      "{\"bad\xff\":1,\"message\":\"m\"}",
      "\xEF\xBB\xBF{\"message\":\"after a byte order mark\"}",
      R"({"deep":[[[{"a":[1,-2.5e+3,0.1,true,false,null,{}]}]]],"message":"m"})",
      R"({"n":01,"message":"m"})",
      R"({"n":1.,"message":"m"})",
      R"({"n":-,"message":"m"})",
      R"({"n":1e,"message":"m"})",
      R"({"n":1e400,"message":"m"})",
      R"({"n":-1e400,"message":"m"})",
      R"({"n":1e-400,"message":"m"})",
      R"({"message":"m",})",
      R"({"message":"m"} x)",
      R"({"message":"m")",
      R"({"a":[1,2,],"message":"m"})",
      R"({"a":{"b" 1},"message":"m"})",
      R"({"a":tru,"message":"m"})",
      R"(["message","m"])",
      R"("message")",
      R"({})",
      "",
      R"({"message":null})",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    const auto want = whole_member(doc, "message");
    // The bound of 1000 exceeds each string in the table, so `start` must equal the whole member
    // here.
    const auto got = json_string_member_start(doc, "message", 1000);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->start, *want);
    EXPECT_EQ(got->size, want->size());
  }
}

TEST(JsonMember, KeepsOnlyTheStartButCountsTheWhole) {
  const std::string text(100000, 'm');
  const std::string doc =
      R"({"pad":")" + std::string(5000, 'p') + R"(","message":")" + text + R"(\n"})";
  const auto got = json_string_member_start(doc, "message", 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->start, std::string(10, 'm'));
  // The raw literal's \n is an escape that decodes to one byte, making 100001 in all, though 10
  // are kept.
  EXPECT_EQ(got->size, text.size() + 1);
  // Nesting costs a bit a level, not a frame of the stack.
  const std::string deep =
      R"({"a":)" + std::string(1000000, '[') + std::string(1000000, ']') + R"(,"message":"m"})";
  EXPECT_EQ(json_string_member_start(deep, "message", 10)->start, "m");
}

}  // namespace
