// sbx ls and sbx describe as a script sees them (standard output not a terminal): scripted
// list pages and sandbox records on the in-process transport, every request sent, the exact
// output, error report and exit status.

#include <fmt/format.h>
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
// Columns are separated by single tabs, without padding, since the output does not go to a
// terminal.
const std::string kHeader = "ID\tName\tStatus\tImage\tCPUs\tMemory\tDisk\tCreated At\n";

// A local control plane, which takes the namespaced paths.
class SbxListingRun : public qm::test::HandlerTest {
 public:
  SbxListingRun() { context.api_url = context.cloud_url = "http://127.0.0.1:8900"; }

  // Call this before preparing replies: it drops the old mock together with its queue and its
  // request log. The command sends through the pointer in the context and the test reads through
  // http, so the two must name the same mock.
  void fresh_transport() {
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
  }
};

// A live sandbox record as the control plane lists it.
json listed(int i, std::string_view status) {
  // listed(0, "running") has the ID sbx0 and the name n0. It has no image, so a row shows the
  // default one, and its null creation time is shown as a dash.
  return {{"sandbox_id", "sbx" + std::to_string(i)},
          {"namespace", "default"},
          {"status", status},
          {"resources", {{"cpus", 0.5}, {"memory_mb", 512}, {"disk_mb", 1024}}},
          {"created_at", nullptr},
          {"allow_unauthenticated_access", false},
          {"file_systems", json::array()},
          {"name", "n" + std::to_string(i)}};
}

// Without a token the document has no next_token member at all, which marks the last page.
json page(std::vector<json> items, std::optional<std::string> next = std::nullopt) {
  json doc{{"sandboxes", std::move(items)}};
  if (next) doc["next_token"] = *next;
  return doc;
}

TEST_F(SbxListingRun, LsPagesFiltersAndErrors) {
  struct Fetch {
    // The query is kept without its question mark, which the comparison adds.
    std::string path, query;
    Reply reply;
  };
  struct Case {
    const char* name;
    sbx::LsOptions options;
    // Debug output is a setting of the context, not one of the options of ls.
    bool debug;
    std::vector<Fetch> fetches;
    std::string out, err;
    int status;
  };
  // The part of a row after the name, the same for every running record that listed() builds. It
  // starts with a tab, so "sbx0\tn0" + row is a complete line.
  const std::string row = "\trunning\tquillmarsh/ubuntu-minimal\t0.5\t512 MB\t1024 MB\t-\n";
  // A page names its successor by a token or by a link. In the paging case, token "2" comes back
  // as nextToken=2 and the next page's "4" as nextToken=4; of the five records, sbx3 is
  // terminated, hence four rows and "1 terminated hidden". A status filter is repeated beside the
  // token on later pages, whereas a relative link supplies its own query and is resolved against
  // the API address, as the debug lines show. Quiet output drops the header and the summary, so an
  // empty list prints nothing.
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
    // Set for every case, because the context outlives the loop pass and one case's debug flag
    // would otherwise reach the next.
    context.debug = c.debug;
    // The queue serves the replies in order whatever is asked, so the paths and queries are
    // checked once the command has ended.
    for (const auto& f : c.fetches) http->next(f.reply);
    auto r = run(sbx::run_ls, c.options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    auto seen = http->requests();
    ASSERT_EQ(seen.size(), c.fetches.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The question mark is added on both sides even when the query is empty, so an unexpected
      // query on the first page still shows as a difference.
      EXPECT_EQ(seen[i].method + " " + seen[i].path + "?" + seen[i].query,
                "GET " + c.fetches[i].path + "?" + c.fetches[i].query);
      expect_token_headers(seen[i]);
    }
  }
}

// A list that never ends stops at the page limit, without asking for the page after it, and
// with every page before it printed.
TEST_F(SbxListingRun, LsStopsAtThePageLimit) {
  // This must equal the limit built into the command; the error text and the last cursor below
  // depend on the same number.
  const int limit = 10000;
  for (int n = 0; n < limit; ++n) {
    json item{{"sandbox_id", "sbx" + std::to_string(n)}};
    // Page n offers cursor n + 1, so even the last page queued, number 9999, names another one.
    // The command must give up on its own count and not because the pages ran out.
    http->next(json_reply(json{{"sandboxes", {item}}, {"nextCursor", std::to_string(n + 1)}}));
  }
  auto r = run(sbx::run_ls, sbx::LsOptions{.quiet = true});
  EXPECT_EQ(r.status, 1);
  std::string out;
  for (int n = 0; n < limit; ++n) out += "sbx" + std::to_string(n) + "\n";
  // The run fails, but the IDs from all 10000 pages must still have reached standard output.
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "Error: failed to list sandboxes: exceeded pagination limit of 10000 pages\n");
  auto seen = http->requests();
  ASSERT_EQ(seen.size(), std::size_t(limit));
  // The first request has no cursor, so the request at index 1 carries the one from page 0. The
  // last request, at index 9999, carries cursor 9999, and the cursor 10000 it receives is never
  // used.
  EXPECT_EQ(seen[1].query, "cursor=1");
  EXPECT_EQ(seen.back().query, "cursor=9999");
}

// The SSH block every description ends with.
std::string ssh_config(std::string_view alias, std::string_view id) {
  // The alias is the sandbox's name, or its ID when it has no name, as with old1 below; a record
  // with neither gives a dash. The user is the ID, so "web" and "sbx1" give the host qm-web and
  // the user sbx1.
  return fmt::format(
      "SSH Config:\n"
      "Host qm-{}\n"
      "    HostName sandbox.quillmarsh.com\n"
      "    User {}\n"
      "    # Set this to the private key whose public key you registered with `qm sbx ssh keys "
      "add`\n"
      "    IdentityFile ~/.ssh/id_ed25519_quillmarsh\n"
      "    IdentitiesOnly yes\n"
      "    ServerAliveInterval 30\n"
      "    ServerAliveCountMax 3\n",
      alias, id);
}

TEST_F(SbxListingRun, DescribeEveryFieldAndNone) {
  struct Case {
    const char* name;
    std::string id;
    json record;
    std::string out;
  };
  // The second record is empty and shows what stands in for a missing field: a dash, a blank after
  // the label, or a default such as the image, "required" and "allowed". In the first, a null
  // creation time and an end time that cannot be read both become a dash instead of an error. The
  // lines for the end, the reason and the outcome appear for the terminated record and are left
  // out for the empty one.
  const std::vector<Case> cases = {
      {"every field", "web", json::parse(R"({
         "sandbox_id": "sbx1", "namespace": "default", "status": "terminated",
         "resources": {"cpus": 2, "memory_mb": 4096, "disk_mb": 10240},
         "created_at": null, "allow_unauthenticated_access": true, "file_systems": [],
         "name": "web", "image": "py:3", "timeout_secs": 600,
         "entrypoint": ["sleep", "infinity"],
         "network": {"allow_internet_access": false, "allow_out": ["10.0.0.0/8"],
                     "deny_out": ["1.1.1.1", "2.2.2.2"]},
         "sandbox_url": "https://u", "termination_reason": "UserRequested",
         "exposed_ports": [8080, 443], "terminated_at": "bad", "outcome": "ok"})"),
       "ID:              sbx1\n"
       "Name:            web\n"
       "Namespace:       default\n"
       "Status:          terminated\n"
       "Image:           py:3\n"
       "CPUs:            2\n"
       "Memory:          4096 MB\n"
       "Disk:            10240 MB\n"
       "Proxy auth:      unauthenticated\n"
       "Internet:        blocked\n"
       "Created:         -\n"
       "Timeout:         600s\n"
       "URL:             https://u\n"
       "Entrypoint:      sleep infinity\n"
       "Ports:           8080, 443\n"
       "Allow out:       10.0.0.0/8\n"
       "Deny out:        1.1.1.1, 2.2.2.2\n"
       "Terminated:      -\n"
       "Reason:          UserRequested\n"
       "Outcome:         ok\n" +
           ssh_config("web", "sbx1")},
      {"no optional field", "x1", json::object(),
       "ID:              -\nName:            \nNamespace:       -\n"
       "Status:          -\nImage:           quillmarsh/ubuntu-minimal\n"
       "CPUs:            -\nMemory:          -\nDisk:            -\n"
       "Proxy auth:      required\nInternet:        allowed\nCreated:         -\n"
       "Timeout:         \nURL:             \nEntrypoint:      \nPorts:           \n"
       "Allow out:       \nDeny out:        \n" +
           ssh_config("-", "-")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_transport();
    // The reply is tied to the ID asked for. In the second case that is x1, yet the output shows a
    // dash, so the ID printed comes from the record and not from the command line.
    http->on("GET", kBox + "/" + c.id, json_reply(c.record));
    auto r = run(sbx::run_describe, sbx::DescribeOptions{.sandbox_id = c.id});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // A sandbox found in the live list needs no lookup in the archive.
    ASSERT_EQ(http->requests().size(), 1u);
    expect_token_headers(http->requests()[0]);
  }
}

// A sandbox the live list no longer has is described from the archive.
TEST_F(SbxListingRun, DescribeFromTheArchive) {
  // The 404 is what sends the command on to the archive; DescribeFailures in the lifecycle tests
  // shows that a 500 does not.
  http->on("GET", kBox + "/old1", text_reply(R"({"message": "sandbox old1 not found"})", 404));
  http->on("GET", kArchive + "/old1",
           json_reply({{"sandbox_id", "old1"},
                       {"archived_at", "2026-01-02T00:00:00Z"},
                       {"status", "terminated"}}));
  auto r = run(sbx::run_describe, sbx::DescribeOptions{.sandbox_id = "old1"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // When it was archived is shown relative to now, in local time.
  std::string out = r.out;
  // The label with its padding is 17 characters long, like the other labels of a description, so
  // the value starts right after it.
  const std::string archived = "Archived:        ";
  auto at = out.find(archived);
  ASSERT_NE(at, std::string::npos) << out;
  auto end = out.find('\n', at);
  // Checked before the replacement, which would otherwise hide an empty value behind the
  // placeholder.
  EXPECT_GT(end, at + archived.size()) << out;
  // The value depends on the clock and the time zone, so a fixed word takes its place and the rest
  // can be compared exactly.
  out.replace(at + archived.size(), end - at - archived.size(), "<when>");
  // The record is terminated but has no end time, reason or outcome, so those lines are present
  // with nothing after the label. A missing end time is blank, unlike the unreadable one above,
  // which gives a dash.
  EXPECT_EQ(out,
            "ID:              old1\nName:            \nNamespace:       -\n"
            "Status:          terminated\nImage:           quillmarsh/ubuntu-minimal\n"
            "CPUs:            -\nMemory:          -\nDisk:            -\n"
            "Proxy auth:      required\nInternet:        allowed\nCreated:         -\n"
            "Timeout:         \nURL:             \nEntrypoint:      \nPorts:           \n"
            "Allow out:       \nDeny out:        \nTerminated:      \nReason:          \n"
            "Outcome:         \nArchived:        <when>\n" +
                ssh_config("old1", "old1"));
  auto seen = http->requests();
  // One request goes to the live list and one to the archive, and the second must carry the token
  // headers too.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) expect_token_headers(request);
}

}  // namespace
