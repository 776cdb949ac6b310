// sbx ls and sbx describe as a script sees them (standard output not a terminal): scripted
// list pages and sandbox records on the in-process transport, every request sent, the exact
// output, error report and exit status.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/commands/sbx/describe.hpp"
#include "cli/commands/sbx/ls.hpp"
#include "unit/handler_test_support.hpp"

namespace {

using nlohmann::json;
using qm::test::json_reply;
using qm::test::Reply;
using qm::test::text_reply;
namespace sbx = qm::cli::sbx;

const std::string kBox = "/v1/namespaces/default/sandboxes";
const std::string kArchive = "/v1/namespaces/default/archived-sandboxes";
const std::string kHeader = "ID\tName\tStatus\tImage\tCPUs\tMemory\tDisk\tCreated At\n";

// A local control plane, which takes the namespaced paths.
class SbxListingRun : public qm::test::HandlerTest {
 public:
  SbxListingRun() { context.api_url = context.cloud_url = "http://127.0.0.1:8900"; }

  void fresh_transport() {
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
  }
};

// A live sandbox record as the control plane lists it.
json listed(int i, std::string_view status) {
  return {{"sandbox_id", "sbx" + std::to_string(i)},
          {"namespace", "default"},
          {"status", status},
          {"resources", {{"cpus", 0.5}, {"memory_mb", 512}, {"disk_mb", 1024}}},
          {"created_at", nullptr},
          {"allow_unauthenticated_access", false},
          {"file_systems", json::array()},
          {"name", "n" + std::to_string(i)}};
}

json page(std::vector<json> items, std::optional<std::string> next = std::nullopt) {
  json doc{{"sandboxes", std::move(items)}};
  if (next) doc["next_token"] = *next;
  return doc;
}

TEST_F(SbxListingRun, LsPagesFiltersAndErrors) {
  struct Fetch {
    std::string path, query;
    Reply reply;
  };
  struct Case {
    const char* name;
    sbx::LsOptions options;
    bool debug;
    std::vector<Fetch> fetches;
    std::string out, err;
    int status;
  };
  const std::string row = "\trunning\tquillmarsh/ubuntu-minimal\t0.5\t512 MB\t1024 MB\t-\n";
  const std::vector<Case> cases = {
      {"empty list", {}, false, {{kBox, "", json_reply(page({}))}}, "No sandboxes found.\n", "", 0},
      {"empty list, quiet", {.quiet = true}, false, {{kBox, "", json_reply(page({}))}}, "", "", 0},
      {"empty archive",
       {.archived = true},
       false,
       {{kArchive, "", json_reply(page({}))}},
       "No archived sandboxes found.\n",
       "",
       0},
      {"pages follow the token; terminated ones are hidden and counted",
       {},
       false,
       {{kBox, "", json_reply(page({listed(0, "running"), listed(1, "running")}, "2"))},
        {kBox, "nextToken=2",
         json_reply(page({listed(2, "running"), listed(3, "terminated")}, "4"))},
        {kBox, "nextToken=4", json_reply(page({listed(4, "running")}))}},
       kHeader + "sbx0\tn0" + row + "sbx1\tn1" + row + "sbx2\tn2" + row + "sbx4\tn4" + row +
           "4 sandboxes, 1 terminated hidden (use --all to show them all)\n",
       "",
       0},
      {"only running ones, quiet, asked of the server",
       {.running = true, .quiet = true},
       false,
       {{kBox, "status=running",
         json_reply(page({listed(0, "running"), listed(1, "running")}, "2"))},
        {kBox, "status=running&nextToken=2",
         json_reply(page({listed(2, "running"), listed(4, "running")}))}},
       "sbx0\nsbx1\nsbx2\nsbx4\n",
       "",
       0},
      {"a relative next link, with a debug line per page",
       {.quiet = true},
       true,
       {{kBox, "",
         json_reply(json{{"sandboxes", {{{"sandbox_id", "sbx00000000x0000"}}}},
                         {"pagination", {{"next", kBox + "?page=1"}}}})},
        {kBox, "page=1",
         json_reply(json{{"sandboxes", {{{"sandbox_id", "sbx00000001x0000"}}}},
                         {"pagination", {{"next", kBox + "?page=2"}}}})},
        {kBox, "page=2", json_reply(json{{"sandboxes", {{{"sandbox_id", "sbx00000002x0000"}}}}})}},
       "sbx00000000x0000\nsbx00000001x0000\nsbx00000002x0000\n",
       "DEBUG sbx ls: GET http://127.0.0.1:8900" + kBox +
           "\n"
           "DEBUG sbx ls: GET http://127.0.0.1:8900" +
           kBox +
           "?page=1\n"
           "DEBUG sbx ls: GET http://127.0.0.1:8900" +
           kBox + "?page=2\n",
       0},
      {"the archive",
       {.archived = true},
       false,
       {{kArchive, "",
         json_reply(page({{{"sandbox_id", "old1"},
                           {"archived_at", nullptr},
                           {"name", "gone"},
                           {"resources", {{"ephemeral_disk_mb", 5120}}}}}))}},
       "ID\tName\tImage\tCPUs\tMemory\tDisk\tArchived At\n"
       "old1\tgone\tquillmarsh/ubuntu-minimal\t-\t-\t5120 MB\t-\n"
       "1 archived sandbox\n",
       "",
       0},
      {"a server error",
       {},
       false,
       {{kBox, "", text_reply("down", 500)}},
       "",
       "Error: failed to list sandboxes (HTTP 500 Internal Server Error): down\n",
       1},
      {"a refusal",
       {},
       false,
       {{kBox, "", text_reply("no", 403)}},
       "",
       "Error: failed to list sandboxes (HTTP 403 Forbidden): no\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_transport();
    context.debug = c.debug;
    for (const auto& f : c.fetches) http->next(f.reply);
    auto r = run(sbx::run_ls, c.options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    auto seen = http->requests();
    ASSERT_EQ(seen.size(), c.fetches.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method + " " + seen[i].path + "?" + seen[i].query,
                "GET " + c.fetches[i].path + "?" + c.fetches[i].query);
      expect_token_headers(seen[i]);
    }
  }
}

// A list that never ends stops at the page limit, without asking for the page after it, and
// with every page before it printed.
TEST_F(SbxListingRun, LsStopsAtThePageLimit) {
  const int limit = 10000;
  for (int n = 0; n < limit; ++n) {
    json item{{"sandbox_id", "sbx" + std::to_string(n)}};
    http->next(json_reply(json{{"sandboxes", {item}}, {"nextCursor", std::to_string(n + 1)}}));
  }
  auto r = run(sbx::run_ls, sbx::LsOptions{.quiet = true});
  EXPECT_EQ(r.status, 1);
  std::string out;
  for (int n = 0; n < limit; ++n) out += "sbx" + std::to_string(n) + "\n";
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "Error: failed to list sandboxes: exceeded pagination limit of 10000 pages\n");
  auto seen = http->requests();
  ASSERT_EQ(seen.size(), std::size_t(limit));
  EXPECT_EQ(seen[1].query, "cursor=1");
  EXPECT_EQ(seen.back().query, "cursor=9999");
}

}  // namespace
