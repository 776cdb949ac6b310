/*
 * Checks the way from a snapshot listing reply to the printed table: picking the items out of the
 * JSON, ordering them newest first, formatting sizes, and laying out aligned rows within a memory
 * bound. The table call gets a fixed Timestamp and an explicit limit, so its output does not hang
 * on the clock. It returns an error instead of text once the rows would exceed that limit.
 */
#include "cli/commands/sbx/shared/snapshot_table.hpp"

#include <gtest/gtest.h>

#include "support/term/display_width.hpp"

namespace qm::cli::sbx {
namespace {

using nlohmann::json;

TEST(SbxSnapshotTable, Sizes) {
  struct Case {
    const char* value;
    const char* text;
  };
  // Units step by 1024 and stop at MB, so 5368709120 / 1048576 gives `5120.0 MB`. Only integers
  // that fit a signed 64-bit value count: 9223372036854775808 is one too many and gives `-`, as do
  // fractions and strings.
  const Case cases[] = {
      {"512", "512 B"}, {"1536", "1.5 KB"}, {"1048576", "1.0 MB"}, {"5368709120", "5120.0 MB"},
      {"1024.5", "-"},  {"-5", "-5 B"},     {"1572864", "1.5 MB"}, {"9223372036854775808", "-"},
      {"\"1\"", "-"},   {"1023", "1023 B"}};
  for (const auto& c : cases) {
    json v = json::parse(c.value);
    EXPECT_EQ(snapshot_size_text(&v), c.text) << c.value;
  }
  // 0.25 and 0.75 are exact in binary, so these are true ties.
  EXPECT_EQ(one_decimal(0.25), "0.2");  // ties go to the even digit
  EXPECT_EQ(one_decimal(0.75), "0.8");
}

TEST(SbxSnapshotTable, ItemsAndOrder) {
  EXPECT_TRUE(snapshot_items(json::parse(R"([{"id": 1}])")).empty());
  EXPECT_EQ(snapshot_items(json::parse(R"({"items": [1, 2]})")).size(), 2u);
  // `snapshots` wins over `items` by being present, even with the wrong type, as the next case
  // shows.
  EXPECT_EQ(snapshot_items(json::parse(R"({"snapshots": [1], "items": [1, 2]})")).size(), 1u);
  EXPECT_TRUE(snapshot_items(json::parse(R"({"snapshots": {}, "items": [1]})")).empty());

  auto items = snapshot_items(json::parse(R"({"snapshots": [
      {"id": "ten", "created_at": "2026-01-01T10:00:00Z"},
      {"id": "none"},
      {"id": "noon", "created_at": "2026-01-01T12:00:00Z"},
      {"id": "eleven-ms", "created_at": 1767265200000},
      {"id": "bad", "created_at": "yesterday"},
      {"id": "ten-again", "created_at": "2026-01-01T11:00:00+01:00"}]})"));
  // 1767265200000 is milliseconds for 11:00 UTC, and `11:00+01:00` equals 10:00 UTC. That ties
  // `ten-again` with `ten`, so the sort must be stable. Items without a readable time go last, in
  // reply order.
  sort_by_created_at_desc(items);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i["id"]);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"noon", "eleven-ms", "ten", "ten-again", "none", "bad"}));
}

TEST(SbxSnapshotTable, TableAlignsWideCharacters) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  EXPECT_EQ(*snapshot_list_text({}, Timestamp{}, kLimit), "No snapshots found.\n");
  // The bare 3 is no object, yet it still takes a row and is counted.
  auto text = *snapshot_list_text(
      {json::parse(R"({"snapshot_id": "快照一", "status": "completed", "size_bytes": 512})"),
       json::parse(R"({"snapshot_id": "s2🚀", "sandbox_id": 5})"), json(3)},
      Timestamp{}, kLimit);
  EXPECT_TRUE(text.ends_with("\n3 snapshots\n")) << text;
  std::vector<std::size_t> widths;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) break;
    // Measured in terminal columns, not bytes: `快照一` is 9 bytes but 6 columns wide.
    widths.push_back(support::display_width(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_GE(widths.size(), 6u);
  // The last line is the count, which is not part of the table, so the loop stops before it.
  for (std::size_t i = 1; i + 1 < widths.size(); ++i) EXPECT_EQ(widths[i], widths[0]) << text;
  EXPECT_NE(text.find("- "), std::string::npos);
  auto one = *snapshot_list_text({json::parse(R"({"id": "a"})")}, Timestamp{}, kLimit);
  EXPECT_TRUE(one.ends_with("\n1 snapshot\n")) << one;
}

// What a reply may make qm hold bounds the rows shown from it too: millions of bare numbers,
// or one wide cell that widens every row, are refused by name; the same rows within the bound
// are shown.
TEST(SbxSnapshotTable, RowsAreChargedAgainstTheReplysBound) {
  const std::size_t limit = reply_memory_limit(2000);
  const std::string refused = "failed to list snapshots: the rows would take more than " +
                              std::to_string(limit) + " bytes of memory to show";
  const auto list = [](std::size_t n, const json& item) { return std::vector<json>(n, item); };
  // The long cell is only 2000 bytes, but padding some 20,000 rows to its width comes to about 40
  // million.
  auto wide = list(20000, json(1));
  wide.push_back(json{{"id", std::string(2000, 'x')}});
  for (auto items : {list(limit / 40, json(1)), wide}) {
    auto text = snapshot_list_text(std::move(items), Timestamp{}, limit);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), refused);
  }
  auto shown = snapshot_list_text(list(1000, json(1)), Timestamp{}, limit);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->ends_with("\n1000 snapshots\n"));
  EXPECT_LE(shown->size(), limit);
}

}  // namespace
}  // namespace qm::cli::sbx
