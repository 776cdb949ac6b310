/*
 * Covers the path of sandbox logs from query to output. Filters become a query string, the reply
 * is decoded by the sdk functions, and the decoded value is then written either as plain text for
 * a terminal or as JSON. The JSON form keeps a fixed member order and writes absent members out,
 * while the text form picks and escapes what a reader sees.
 */
#include "cli/commands/sbx/shared/log_text.hpp"

#include <gtest/gtest.h>

namespace qm::cli::sbx {
namespace {

// The three %s take the body, the attributes and further members. They are replaced by record(),
// not by printf.
constexpr const char* kRecord =
    R"({"timestamp": 5, "uuid": "00000000-0000-0000-0000-000000000001", "namespace": "ns",
        "application": "app", "body": "%s", "logAttributes": "%s"%s})";

// Each turn replaces the first %s still left, so the order of the pieces matters. Text goes in
// unescaped: callers escape quotes themselves, and "more" has to start with a comma.
std::string record(std::string body, std::string attributes, std::string more = "") {
  std::string out = kRecord;
  for (const auto& piece : {body, attributes, more}) out.replace(out.find("%s"), 2, piece);
  return out;
}

TEST(SbxLogText, Query) {
  EXPECT_EQ(log_query_string({}), "");
  LogQuery q{.levels = {4, 5},
             .process_ids = {"web-1"},
             .next_token = "a/b=",
             .head = 3,
             .tail = std::nullopt,
             .body = "disk full"};
  // A list repeats its key once per value, and the unset tail leaves no trace.
  EXPECT_EQ(log_query_string(q),
            "level=4&level=5&processId=web-1&nextToken=a%2Fb%3D&head=3&"
            "body=disk+full");
  // An empty body is still a set value, unlike an absent one.
  EXPECT_EQ(log_query_string({.body = ""}), "body=");
}

// Attributes replace the body unless they are empty, blank, "{}" or "null". Chosen attributes are
// trimmed, but a body keeps its spaces, as " two " shows. A record with neither still yields a
// blank line.
TEST(SbxLogText, LinesPreferMeaningfulAttributes) {
  auto page = sdk::decode_sandbox_logs_response(
      "{\"logs\": [" + record("one", "{}") + "," + record(" two ", "null") + "," +
      record("three", " \\t ") + "," + record("hidden", "  {\\\"k\\\": 1} ") + "," +
      record("", "") + "], \"nextToken\": null, \"other\": 1}");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_FALSE(page->nextToken);
  EXPECT_EQ(log_lines_text(*page), "one\n two \nthree\n{\"k\": 1}\n\n");
}

TEST(SbxLogText, PageDecodingAndJson) {
  // "logs" is required, and a repeated key is an error here, whereas the sandbox list decoder
  // accepts repeats.
  EXPECT_EQ(sdk::decode_sandbox_logs_response("{}").error().text(),
            "missing field `logs` at line 1 column 2");
  EXPECT_FALSE(sdk::decode_sandbox_logs_response(R"({"logs": [], "logs": []})"));
  EXPECT_FALSE(sdk::decode_sandbox_logs_response(""));
  auto page = sdk::decode_sandbox_logs_response(
      "{\"nextToken\": \"t\", \"logs\": [" +
      record("b", "{}", R"(, "resourceAttributes": [["k", "v"]], "level": 3)") + "]}");
  ASSERT_TRUE(page) << page.error().text();
  // nextToken came first in the input but is written last. Missing single values become null and
  // missing lists become [].
  EXPECT_EQ(sdk::to_json(*page).dump(),
            R"({"logs":[{"timestamp":5,"uuid":"00000000-0000-0000-0000-000000000001",)"
            R"("namespace":"ns","application":"app","sandboxId":null,)"
            R"("resourceAttributes":[["k","v"]],"body":"b","logAttributes":"{}",)"
            R"("allocations":[],"functionRuns":[],"level":3,"retention":null}],"nextToken":"t"})");
}

TEST(SbxLogText, Streams) {
  auto empty = sdk::decode_process_log_filters_response(R"({"processes": []})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(log_streams_text(*empty), "No process logs found.\n");
  EXPECT_EQ(sdk::to_json(*empty).dump(), R"({"processes":[]})");
  auto one = sdk::decode_process_log_filters_response(
      R"({"processes": [{"processId": "p", "processPid": "123", "processCommand": "a\tb",
          "processManagedId": "m", "processManagedName": "web", "firstSeen": -1,
          "lastSeen": 2, "logCount": 42}]})");
  ASSERT_TRUE(one) << one.error().text();
  // The tab inside the command is shown as \x09, because a raw one would read as another column.
  // The JSON form keeps it as an ordinary escape.
  EXPECT_EQ(log_streams_text(*one),
            "Process ID\tPID\tManaged ID\tName\tLogs\tCommand\np\t123\tm\tweb\t42\ta\\x09b\n");
  EXPECT_EQ(sdk::to_json(*one).dump(),
            R"({"processes":[{"processId":"p","processPid":"123","processCommand":"a\tb",)"
            R"("processManagedId":"m","processManagedName":"web","firstSeen":-1,"lastSeen":2,)"
            R"("logCount":42}]})");
}

}  // namespace
}  // namespace qm::cli::sbx
