// describe, suspend, resume, terminate and name as a user sees them when standard output is not a
// terminal: scripted control-plane replies on the in-process transport, the exact output,
// error report and exit status, and every request sent.

#include <gtest/gtest.h>

#include <functional>

#include "cli/commands/sbx/describe.hpp"
#include "cli/commands/sbx/name.hpp"
#include "cli/commands/sbx/resume.hpp"
#include "cli/commands/sbx/suspend.hpp"
#include "cli/commands/sbx/terminate.hpp"
#include "unit/handler_test_support.hpp"

namespace {

using qm::test::HandlerRun;
using qm::test::HandlerTest;
using qm::test::json_reply;
using qm::test::Reply;
using qm::test::text_reply;
namespace sbx = qm::cli::sbx;

constexpr std::string_view kLifecycleBox = "/v1/namespaces/default/sandboxes";

// lifecycle_box("web/suspend") gives /v1/namespaces/default/sandboxes/web/suspend; the argument
// must not start with a slash, since one is added here.
std::string lifecycle_box(std::string_view rest) {
  return std::string(kLifecycleBox) + "/" + std::string(rest);
}
Reply status(std::string_view s) {
  return json_reply({{"status", s}});
}

// A local control plane, which takes the namespaced paths.
class SandboxLifecycleTest : public HandlerTest {
 public:
  // Nothing has to listen at this address, because the mock transport answers the requests.
  SandboxLifecycleTest() { context.api_url = context.cloud_url = "http://127.0.0.1:8900"; }
};

// Each case is a whole conversation. Its steps are used twice: first their replies are queued,
// then their methods and paths are compared with what was really sent, in the same order.
TEST_F(SandboxLifecycleTest, TableOfCommands) {
  struct Step {
    std::string method, path;
    Reply reply;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the requests expected, in order, with their replies
    // The commands take different option types, so each case wraps its own call to run and is
    // handed the fixture when the loop reaches it.
    std::function<HandlerRun(HandlerTest&)> command;
    std::string out, err;
    int status;
  };
  // In the first case the poll sees "suspending" once before "suspended", so the command has to
  // ask again instead of accepting the first answer. The POST reply carries no ID, and the polls
  // use the name the user gave.
  const std::vector<Case> cases = {
      {"suspend waits, polling by the name",
       {{"POST", lifecycle_box("web/suspend"), json_reply({{"status", "suspending"}})},
        {"GET", lifecycle_box("web"), status("suspending")},
        {"GET", lifecycle_box("web"), status("suspended")}},
       [](HandlerTest& t) {
         return t.run(sbx::run_suspend, sbx::SuspendOptions{.sandbox_id = "web"});
       },
       "web\n",
       "",
       0},
      {"resume without waiting sends one request",
       {{"POST", lifecycle_box("web/resume"), json_reply({{"status", "resuming"}})}},
       [](HandlerTest& t) {
         // With no_wait the POST is the only step, so a single poll would already fail the request
         // count. The name is printed although the sandbox is still resuming.
         return t.run(sbx::run_resume, sbx::ResumeOptions{.sandbox_id = "web", .no_wait = true});
       },
       "web\n",
       "",
       0},
      {"resume waits for running",
       {{"POST", lifecycle_box("sbx1/resume"), json_reply({{"status", "resuming"}})},
        {"GET", lifecycle_box("sbx1"), status("resuming")},
        {"GET", lifecycle_box("sbx1"), status("running")}},
       [](HandlerTest& t) {
         // The intermediate status must not end the wait; only the second GET, which reports
         // "running", does.
         return t.run(sbx::run_resume, sbx::ResumeOptions{.sandbox_id = "sbx1"});
       },
       "sbx1\n",
       "",
       0},
      {"a conflict is reported without waiting",
       {{"POST", lifecycle_box("web/suspend"),
         text_reply(R"({"message": "sandbox web is suspended, not running"})", 409)}},
       [](HandlerTest& t) {
         // Waiting is the default here, yet no GET is listed: a refused POST ends the command at
         // once, and the reply's body is copied into the error unchanged.
         return t.run(sbx::run_suspend, sbx::SuspendOptions{.sandbox_id = "web"});
       },
       "",
       "Error: failed to suspend sandbox (HTTP 409 Conflict): "
       "{\"message\": \"sandbox web is suspended, not running\"}\n",
       1},
      {"terminate stops at the first failure",
       {{"DELETE", lifecycle_box("a"), json_reply({{"status", "terminated"}})},
        {"DELETE", lifecycle_box("b"), text_reply(R"({"message": "sandbox b not found"})", 404)}},
       [](HandlerTest& t) {
         // The failure at b leaves c without a request, while a, already terminated, stays on
         // standard output even though the exit status is 1.
         return t.run(sbx::run_terminate, sbx::TerminateOptions{.sandbox_ids = {"a", "b", "c"}});
       },
       "a\n",
       "Error: failed to terminate sandbox b (HTTP 404 Not Found): "
       "{\"message\": \"sandbox b not found\"}\n",
       1},
      {"terminate prints the ids one per line in their order",
       {{"DELETE", lifecycle_box("c"), qm::test::status_reply(204)},
        {"DELETE", lifecycle_box("a"), qm::test::status_reply(204)},
        {"DELETE", lifecycle_box("b"), qm::test::status_reply(204)}},
       [](HandlerTest& t) {
         // The IDs are deliberately out of alphabetical order, so sorting them would change the
         // output. A 204 reply has no body and still counts as success.
         return t.run(sbx::run_terminate, sbx::TerminateOptions{.sandbox_ids = {"c", "a", "b"}});
       },
       "c\na\nb\n",
       "",
       0},
      {"name prints the new name",
       {{"PATCH", lifecycle_box("old"), json_reply({{"id", "sbx1"}, {"name", "new-name"}})}},
       [](HandlerTest& t) {
         // The path addresses the sandbox by its old name; the new one travels in the body, which
         // NameSendsTheNewNameAsJson checks.
         return t.run(sbx::run_name, sbx::NameOptions{.sandbox_id = "old", .new_name = "new-name"});
       },
       "new-name\n",
       "",
       0},
      {"a refused name comes back with status and body",
       {{"PATCH", lifecycle_box("sbx1"),
         text_reply(R"({"message": "invalid sandbox name: 'Bad_Name'"})", 400)}},
       [](HandlerTest& t) {
         // The PATCH is expected to go out with the bad name in it: judging the name is left to
         // the server, whose message reaches the user as it is.
         return t.run(sbx::run_name,
                      sbx::NameOptions{.sandbox_id = "sbx1", .new_name = "Bad_Name"});
       },
       "",
       "Error: failed to update sandbox name (HTTP 400 Bad Request): "
       "{\"message\": \"invalid sandbox name: 'Bad_Name'\"}\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mock for each case keeps queued replies and recorded requests from running into the
    // next one. The context has its own pointer to the transport, so both must be set.
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
    // Replies queued with next are tied to no path, which is why the paths are compared after the
    // run.
    for (const auto& step : c.steps) http->next(step.reply);
    auto r = c.command(*this);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    auto seen = http->requests();
    // This has to stop the test on a mismatch, because the loop below indexes the steps by the
    // number of requests seen.
    ASSERT_EQ(seen.size(), c.steps.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method + " " + seen[i].path, c.steps[i].method + " " + c.steps[i].path);
      expect_token_headers(seen[i]);
    }
  }
}

TEST_F(SandboxLifecycleTest, NameSendsTheNewNameAsJson) {
  http->on("PATCH", lifecycle_box("old"), json_reply({{"id", "sbx1"}, {"name", "new-name"}}));
  auto r = run(sbx::run_name, sbx::NameOptions{.sandbox_id = "old", .new_name = "new-name"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto patch = http->requests().at(0);
  // Comparing the whole document also rules out any further member in the body.
  EXPECT_EQ(patch.json(), nlohmann::json({{"name", "new-name"}}));
  EXPECT_EQ(patch.header("Content-Type"), "application/json");
}

// A sandbox that is not live is looked up among the archived ones; each failure names what
// was being fetched.
TEST_F(SandboxLifecycleTest, DescribeFailures) {
  const std::string archived = "/v1/namespaces/default/archived-sandboxes/";
  auto not_found = text_reply(R"({"message": "not found"})", 404);
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, Reply>> steps;
    std::string error;
  };
  // Only a 404 from the live list leads on to the archive: "x" gets a 500 and stops after one
  // request, while "y" fails at the second lookup, and its error says "archived sandbox".
  const std::vector<Case> cases = {
      {"nope",
       {{lifecycle_box("nope"), not_found}, {archived + "nope", not_found}},
       "sandbox 'nope' not found"},
      {"x",
       {{lifecycle_box("x"), text_reply("boom", 500)}},
       "failed to fetch sandbox 'x' (HTTP 500 Internal Server Error): boom"},
      {"y",
       {{lifecycle_box("y"), not_found}, {archived + "y", text_reply("no", 403)}},
       "failed to fetch archived sandbox 'y' (HTTP 403 Forbidden): no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
    // Here each reply is tied to its path, so a lookup in the wrong place cannot pick up the reply
    // meant for another.
    for (const auto& [path, reply] : c.steps) http->on("GET", path, reply);
    auto r = run(sbx::run_describe, sbx::DescribeOptions{.sandbox_id = c.id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(http->requests().size(), c.steps.size());
    // The count above rules out extra requests, and this rules out a prepared reply that was never
    // asked for.
    EXPECT_EQ(http->unused(), std::vector<std::string>{});
  }
}

}  // namespace
