/*
 * Checks the file-system records as plain JSON conversions and then the client over HTTP against a
 * scripted peer. A client test queues replies, makes its call and takes the request log with
 * requests(n), which also checks the number sent. Taking the log empties it, so a later count in
 * the same test starts from zero.
 */
#include "sdk/file_systems.hpp"

#include <gtest/gtest.h>

#include "unit/sdk/peer_fixture.hpp"

namespace {

using json = nlohmann::json;
using qm::sdk::SdkError;
using namespace qm::sdk::file_systems;

TEST(FileSystemsRecords, PageReading) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  // Both keys may be absent, yet only pagination may be null. Expected errors are fragments
  // searched for in the full text, so the rows name the path or the duplicate key and leave the
  // rest open.
  for (const auto& c : std::vector<Case>{
           {"{}", ""},
           {R"({"items":[{}],"pagination":null,"other":1})", ""},
           {R"({"items":[{"id":"f","name":null}],"pagination":{"next":null,"total":3}})", ""},
           {R"({"items":null})", "items: "},
           {R"({"items":[{"id":1}]})", "items[0].id: "},
           {R"({"items":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
           {R"({"pagination":{},"pagination":{}})", "duplicate field `pagination`"},
       }) {
    auto r = qm::support::decode_json_path<FileSystemsPage>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(FileSystemsRecords, WrittenWithAllKeys) {
  FileSystem fs;
  fs.id = "f1";
  fs.region = "r";
  EXPECT_EQ(
      qm::support::to_ordered_json(fs).dump(),
      R"({"id":"f1","name":null,"description":null,"region":"r","status":null,"createdAt":null,"updatedAt":null})");
  // The request body leaves out an absent description, where the record above writes null.
  EXPECT_EQ(create_file_system_body({"n", std::nullopt}), R"({"name":"n"})");
  EXPECT_EQ(create_file_system_body({"n", "d"}), R"({"name":"n","description":"d"})");
}

TEST(FileSystemsRecords, NextPagePath) {
  // Scheme and host are dropped, so a link does not move later requests away from the configured
  // base address.
  EXPECT_EQ(next_page_path("https://other.example/v1/fs?cursor=2"), "/v1/fs?cursor=2");
  EXPECT_EQ(next_page_path("https://other.example"), "/");
  EXPECT_EQ(next_page_path("/v1/fs?cursor=2"), "/v1/fs?cursor=2");
  EXPECT_EQ(next_page_path("v1/fs?cursor=2"), "/v1/fs?cursor=2");
}

class FileSystemsTest : public qm::test::PeerTest {
 protected:
  // The space in the default organization makes the paths below show percent-encoding.
  static FileSystemsClient client(std::string org = "org 1", std::string project = "p1") {
    return FileSystemsClient(cloud(), std::move(org), std::move(project));
  }
};

TEST_F(FileSystemsTest, ListAllJoinsPages) {
  peer_->script(json::array({
      reply(200,
            R"({"items":[{"id":"a"}],"pagination":{"next":"https://x.example/api/more?c=2"}})"),
      reply(200, R"({"items":[{"id":"b"},{"id":"c"}],"pagination":{"next":""}})"),
  }));
  auto all = client().list_all();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].id, "c");
  auto log = requests(2);
  EXPECT_EQ(log[0]["path"],
            "/api/platform/v1/organizations/org%201/projects/p1/file-systems?pageSize=100");
  EXPECT_EQ(header(log[0], "Accept"), "application/json");
  // The peer's base address ends in /api and the link's path is appended to it whole, hence the
  // doubled segment.
  EXPECT_EQ(log[1]["path"], "/api/api/more?c=2");
}

TEST_F(FileSystemsTest, ListAllStops) {
  // The second reply links to /again, the address just fetched. Listing gives up after these two
  // requests with the page-limit error and does not return the items gathered.
  const std::string looping = R"({"items":[{"id":"a"}],"pagination":{"next":"/again"}})";
  peer_->script(json::array({reply(200, looping), reply(200, looping)}));
  auto looped = client().list_all();
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().text(),
            "failed to list file systems: exceeded pagination limit of 10000 pages");
  requests(2);

  // A page without items is accepted, but the failure of a later page fails the whole listing.
  peer_->script(json::array({
      reply(200, R"({"pagination":{"next":"/1"}})"),
      reply(500, ""),
  }));
  auto failed = client().list_all();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().sdk());
  EXPECT_EQ(failed.error().sdk()->get_if<SdkError::ServerError>()->status, 500);
  requests(2);
}

TEST_F(FileSystemsTest, CreateAndDelete) {
  peer_->script(json::array({reply(201, R"({"id":"f1","name":"n","extra":true})")}));
  auto created = client().create({"n", "d"});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->name, "n");
  auto r = requests(1)[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["body"], R"({"name":"n","description":"d"})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");

  peer_->script(json::array({reply(204, "")}));
  ASSERT_TRUE(client().delete_by_id("a/b c"));
  EXPECT_EQ(requests(1)[0]["path"],
            "/api/platform/v1/organizations/org%201/projects/p1/file-systems/a%2Fb%20c");

  // These values would alter the path instead of naming a segment, and are refused before a
  // request goes out.
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(client().delete_by_id(bad));
    EXPECT_FALSE(client(bad).list_all());
  }
  requests(0);
}

}  // namespace
