/*
 * Checks how application records from a JSON body become the text shown to the user. One test
 * covers the creation time alone, the other the whole listing with its count and closing link.
 * Both also pass values of the wrong type, which must give a placeholder or the empty-list message
 * instead of an error.
 */
#include "cli/app/applications.hpp"

#include <gtest/gtest.h>

namespace qm::cli::app {
namespace {

using nlohmann::json;

constexpr std::size_t kLimit = std::size_t{16} << 20;

// Times are integer milliseconds since the epoch, rounded down to the second: 999 stays at
// 00:00:00, while -1 falls into the last second of 1969. 253402300799999 is the last millisecond
// of year 9999; the far larger 9223372036854775807 fits a signed 64-bit integer yet still shows
// "-".
TEST(Applications, DeployedAt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"created_at": 0})", "1970-01-01 00:00:00"},
      {R"({"created_at": 999})", "1970-01-01 00:00:00"},
      {R"({"created_at": 86400000})", "1970-01-02 00:00:00"},
      {R"({"created_at": -1})", "1969-12-31 23:59:59"},
      {R"({"created_at": 1700000000123})", "2023-11-14 22:13:20"},
      {R"({"created_at": 1.5})", "-"},
      {R"({"created_at": "2024-01-01T00:00:00Z"})", "-"},
      {R"({"created_at": 9223372036854775808})", "-"},
      {R"({"created_at": 9223372036854775807})", "-"},
      {R"({"created_at": -9223372036854775808})", "-"},
      {R"({"created_at": 253402300799999})", "9999-12-31 23:59:59"},
      {R"({})", "-"},
      {R"(5)", "-"},
  };
  for (const auto& [item, shown] : cases) EXPECT_EQ(deployed_at(json::parse(item)), shown) << item;
}

TEST(Applications, Rendering) {
  for (const char* empty : {R"({})", R"({"applications": 5})", R"([])", R"("x")",
                            R"({"applications": [{"name": "a", "tombstoned": true}]})"}) {
    EXPECT_EQ(*render_applications(json::parse(empty), "https://c", "o", "p", kLimit),
              "No applications found\n")
        << empty;
  }
  // Only a boolean true in "tombstoned" hides an entry: "gone" drops out, while the string "true"
  // and the bare 7 still count, giving 3.
  const json body = json::parse(R"({"applications": [
      {"name": "api", "description": "The API", "created_at": 0, "tombstoned": false},
      {"name": "gone", "tombstoned": true},
      {"name": 5, "tombstoned": "true"},
      7]})");
  const std::string out = *render_applications(body, "https://console", "org-1", "proj-1", kLimit);
  EXPECT_NE(out.find("api"), std::string::npos);
  EXPECT_EQ(out.find("gone"), std::string::npos);
  EXPECT_NE(out.find("1970-01-01 00:00:00"), std::string::npos);
  EXPECT_TRUE(out.ends_with(
      "\n3 applications\n\nView all applications: https://console/organizations/org-1/projects/"
      "proj-1/applications\n"))
      << out;
  const std::string one = *render_applications(json::parse(R"({"applications": [{"name": "a"}]})"),
                                               "c", std::nullopt, "p", kLimit);
  EXPECT_TRUE(one.ends_with("\n1 application\n")) << one;
}

}  // namespace
}  // namespace qm::cli::app
