/*
 * Exercises cron schedule support, first without a server: timestamp rendering, decoding of a
 * schedule listing and building of the create body. The fixture test then runs create, list and
 * delete against a scripted peer. For these exchanges a reply is queued with script(), one SDK
 * call uses it up, and requests(n) takes what the peer recorded. That order matters, because a
 * request left untaken would be counted in the next step.
 */
#include "sdk/cron.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "unit/sdk/peer_fixture.hpp"

namespace {

using json = nlohmann::json;
using qm::sdk::SdkError;

// Seconds are floored, not rounded: 1699999999999 ms is one millisecond short of 22:13:20 and
// shows 22:13:19, and -1 falls in the last second of 1969. The first second of year 1 and the last
// of year 9999 still render as dates, while the int64 extremes come back as plain digits.
TEST(FormatUtcTimestamp, Table) {
  struct Case {
    std::int64_t ms;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {0, "1970-01-01 00:00:00 UTC"},
           {1700000000000, "2023-11-14 22:13:20 UTC"},
           {1699999999999, "2023-11-14 22:13:19 UTC"},
           {-1, "1969-12-31 23:59:59 UTC"},
           {-62135596800000, "0001-01-01 00:00:00 UTC"},
           {253402300799999, "9999-12-31 23:59:59 UTC"},
           {951782400000, "2000-02-29 00:00:00 UTC"},
           {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
           {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
       }) {
    EXPECT_EQ(qm::sdk::format_utc_timestamp(c.ms), c.text) << c.ms;
  }
}

TEST(CronRecords, Schedules) {
  struct Case {
    std::string body;
    // Matched as a substring, so a row can pin the path and leave out the parser's own wording
    // after it.
    std::string error;  // empty: decodes
  };
  // Holds the required fields without braces, so rows can append to it: an unknown "region" and a
  // null last_fired_at_ms are accepted, a second "enabled" is refused as a duplicate.
  const std::string base =
      R"("id":"c1","application_name":"app","cron_expression":"0 * * * *","next_fire_time_ms":5,"enabled":true)";
  for (
      const auto& c : std::vector<Case>{
          {R"({"schedules":[]})", ""},
          {"{\"schedules\":[{" + base + "}]}", ""},
          {"{\"schedules\":[{" + base + ",\"last_fired_at_ms\":null,\"region\":\"x\"}]}", ""},
          {"{}", "missing field `schedules`"},
          {R"({"schedules":[{"enabled":true}]})", "schedules[0]: missing field `id`"},
          {R"({"schedules":[{"id":"c1","application_name":"app","cron_expression":"x","next_fire_time_ms":5,"enabled":"yes"}]})",
           "schedules[0].enabled: "},
          {"{\"schedules\":[{" + base + ",\"enabled\":false}]}", "duplicate field `enabled`"},
          {R"({"schedules":[{"id":"c1","application_name":"a","cron_expression":"x","next_fire_time_ms":1.5,"enabled":true}]})",
           "schedules[0].next_fire_time_ms: "},
          {R"({"schedules":[]} x)", "trailing characters"},
      }) {
    auto r = qm::support::decode_json_path<qm::sdk::ListCronSchedulesResponse>(c.body);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed message when the check fails, so error() is not reached
      // on a decoded value.
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(CronRecords, CreateBody) {
  EXPECT_EQ(qm::sdk::create_cron_schedule_body({"0 * * * *", std::nullopt}),
            R"({"cron_expression":"0 * * * *"})");
  // An empty input is still an input: "" keeps the input_base64 key, whereas nullopt above drops
  // it.
  EXPECT_EQ(qm::sdk::create_cron_schedule_body({"x", ""}),
            R"({"cron_expression":"x","input_base64":""})");
}

class CronTest : public qm::test::PeerTest {};

TEST_F(CronTest, Requests) {
  peer_->script(json::array({reply(201, R"({"schedule_id":"c9"})")}));
  auto created = qm::sdk::create_cron_schedule(cloud(), "team ns", "my/app", {"0 * * * *", "e30="});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->schedule_id, "c9");
  auto r = requests(1)[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/v1/namespaces/team%20ns/applications/my%2Fapp/cron-schedules");
  EXPECT_EQ(r["body"], R"({"cron_expression":"0 * * * *","input_base64":"e30="})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  // Passes when Accept is absent or holds another value; the list call below must send
  // application/json.
  EXPECT_FALSE(header(r, "Accept").has_value() && *header(r, "Accept") == "application/json");

  peer_->script(json::array({reply(200, R"({"schedules":[]})")}));
  ASSERT_TRUE(qm::sdk::list_cron_schedules(cloud(), "ns", "app"));
  r = requests(1)[0];
  EXPECT_EQ(header(r, "Accept"), "application/json");

  peer_->script(json::array({reply(204, "")}));
  ASSERT_TRUE(qm::sdk::delete_cron_schedule(cloud(), "ns", "app", "c 1"));
  EXPECT_EQ(requests(1)[0]["path"], "/api/v1/namespaces/ns/applications/app/cron-schedules/c%201");

  // A success status is not enough: the numeric schedule_id fails decoding and surfaces as
  // JsonWithError.
  peer_->script(json::array({reply(200, R"({"schedule_id":7})")}));
  auto bad = qm::sdk::create_cron_schedule(cloud(), "ns", "app", {"x", std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<SdkError::JsonWithError>());
  requests(1);

  peer_->script(json::array({reply(404, "nope")}));
  auto missing = qm::sdk::delete_cron_schedule(cloud(), "ns", "app", "c1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<SdkError::ServerError>()->status, 404);
  requests(1);

  // These ids cannot stand as one path segment: URL resolution folds "." and "..", and an empty
  // one vanishes. They must fail before sending, which requests(0) confirms.
  for (const char* id : {"", ".", ".."}) {
    EXPECT_FALSE(qm::sdk::delete_cron_schedule(cloud(), "ns", "app", id));
    EXPECT_FALSE(qm::sdk::list_cron_schedules(cloud(), "ns", id));
    EXPECT_FALSE(qm::sdk::list_cron_schedules(cloud(), id, "app"));
  }
  requests(0);
}

}  // namespace
