// suspend, resume and terminate driven through their handlers, and the paths of the log
// requests: scripted replies on the in-process transport behind the context's client factory,
// the output captured by string writers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/commands/sbx/logs.hpp"
#include "cli/commands/sbx/resume.hpp"
#include "cli/commands/sbx/suspend.hpp"
#include "cli/commands/sbx/terminate.hpp"
#include "cli/http_client.hpp"
#include "cli/io.hpp"
#include "unit/http_mock.hpp"

namespace {

using qm::cli::CliContext;
using qm::cli::CliError;
using qm::cli::Io;
using qm::cli::Outcome;
using qm::cli::StringWriter;
using qm::test::HttpMock;
using qm::test::RecordedRequest;
using qm::test::Reply;

// Runs the handlers against scripted replies. Each run uses a fresh transport and context, while
// the fixture and its counter are shared by the rows of one test.
class StateChangeTest : public ::testing::Test {
 protected:
  // A context whose client comes from the factory; `builds` counts its calls.
  CliContext context() {
    CliContext c;
    c.api_url = "http://127.0.0.1:8900";  // a local control plane
    c.namespace_ = "ns";
    c.trace_id = "0123456789abcdef0123456789abcdef";
    c.api_key = "key";
    // Takes the transport current at this moment, so `http_` must be replaced before this function
    // is called.
    c.http_transport = http_;
    // The factory captures `this`, so a context must not outlive the fixture.
    c.http_client_factory =
        [this](const CliContext& ctx) -> std::expected<qm::support::HttpClient, CliError> {
      ++builds_;
      // The client is built by the program's own function, so only the transport under it is a
      // test double.
      return qm::cli::build_api_client(ctx);
    };
    return c;
  }

  // What one handler call left behind. `error` is empty on success.
  struct Run {
    std::string out, err;
    std::optional<std::string> error;
    std::vector<RecordedRequest> requests;
  };
  template <class F>
  Run drive(const std::vector<Reply>& replies, bool terminal, F&& handler) {
    // A new mock for each run keeps requests and leftover replies of an earlier row out of this
    // one.
    http_ = std::make_shared<HttpMock>();
    // Replies are queued in the order in which the handler is expected to send its requests.
    for (const auto& r : replies) http_->next(r);
    StringWriter out, err;
    Io io{out, err, terminal, false};
    auto ctx = context();
    Outcome outcome = handler(ctx, io);
    // Texts and requests are copied out here, since the writers end with this function.
    Run run{out.text(), err.text(), std::nullopt, http_->requests()};
    if (!outcome) run.error = outcome.error().text();
    // Fails the run when the handler sent fewer requests than were scripted. It has to be EXPECT,
    // because ASSERT returns without a value and would not compile in a function that returns Run.
    EXPECT_EQ(http_->unused(), std::vector<std::string>{});
    return run;
  }

  static Reply reply(std::uint16_t status, std::string body = "") {
    return qm::test::text_reply(std::move(body), status);
  }

  int builds_ = 0;
  std::shared_ptr<HttpMock> http_ = std::make_shared<HttpMock>();
};

// One scripted run and what it must leave behind: `replies` are consumed one per request, and
// `error`, when set, is text the message must contain.
struct Case {
  const char* name;
  std::vector<Reply> replies;
  bool terminal;
  std::string out, err;
  std::optional<std::string> error;
  std::vector<std::string> requests;  // "METHOD path"
};

std::vector<std::string> seen(const std::vector<RecordedRequest>& log) {
  std::vector<std::string> out;
  // The query is added only when there is one, so plain paths can be written without a trailing
  // `?`.
  for (const auto& r : log)
    out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  return out;
}

TEST_F(StateChangeTest, SuspendAndResume) {
  const std::string base = "/v1/namespaces/ns/sandboxes/sb-1";
  struct Row {
    Case c;
    bool resume;
    bool no_wait;
  };
  // Redirected output carries the bare identifier on stdout and nothing on stderr; on a terminal
  // the messages go to stderr and stdout stays empty. When a step fails, the identifier and the
  // closing message are left out, but a progress line already written remains. Without `no_wait`,
  // a GET of the sandbox follows the POST.
  const std::vector<Row> rows = {
      {{"suspend, redirected, no wait",
        {reply(200, "{}")},
        false,
        "sb-1\n",
        "",
        std::nullopt,
        {"POST " + base + "/suspend"}},
       false,
       true},
      {{"suspend on a terminal, no wait",
        {reply(200, "{}")},
        true,
        "",
        "Suspending sandbox sb-1...\nSandbox sb-1 suspended.\n",
        std::nullopt,
        {"POST " + base + "/suspend"}},
       false,
       true},
      {{"suspend waits for the status",
        {reply(200, "{}"), reply(200, R"({"status":"suspended"})")},
        false,
        "sb-1\n",
        "",
        std::nullopt,
        {"POST " + base + "/suspend", "GET " + base}},
       false,
       false},
      {{"suspend refused",
        {reply(409, "busy")},
        true,
        "",
        "Suspending sandbox sb-1...\n",
        "failed to suspend sandbox (HTTP 409 Conflict): busy",
        {"POST " + base + "/suspend"}},
       false,
       true},
      {{"wait sees the sandbox terminated",
        {reply(200, "{}"), reply(200, R"({"status":"terminated"})")},
        false,
        "",
        "",
        "Sandbox terminated while waiting to reach 'suspended'",
        {"POST " + base + "/suspend", "GET " + base}},
       false,
       false},
      {{"wait reads a reply that is not JSON",
        {reply(200, "{}"), reply(200, "not json")},
        false,
        "",
        "",
        "error decoding response body",
        {"POST " + base + "/suspend", "GET " + base}},
       false,
       false},
      {{"resume on a terminal waits",
        {reply(204), reply(200, R"({"status":"running"})")},
        true,
        "",
        "Resuming sandbox sb-1...\nSandbox sb-1 is running.\n",
        std::nullopt,
        {"POST " + base + "/resume", "GET " + base}},
       true,
       false},
      {{"resume refused with a server error",
        {reply(500, "oops")},
        false,
        "",
        "",
        "failed to resume sandbox (HTTP 500 Internal Server Error): oops",
        {"POST " + base + "/resume"}},
       true,
       true},
  };
  for (const auto& row : rows) {
    const auto& c = row.c;
    const bool resume = row.resume, no_wait = row.no_wait;
    SCOPED_TRACE(c.name);
    // The fixture lives through all rows, so the count starts again for each.
    builds_ = 0;
    // Both commands share one driver; `resume` picks the handler.
    auto run = drive(c.replies, c.terminal, [&](CliContext& ctx, const Io& io) {
      if (resume) {
        return qm::cli::sbx::run_resume(ctx, {.sandbox_id = "sb-1", .no_wait = no_wait}, io);
      }
      return qm::cli::sbx::run_suspend(ctx, {.sandbox_id = "sb-1", .no_wait = no_wait}, io);
    });
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    if (c.error) {
      // The error is dereferenced next, so this must be ASSERT; it ends the whole test, not just
      // the row.
      ASSERT_TRUE(run.error.has_value());
      // Looks for a part of the message, so text around it may change without breaking the row.
      EXPECT_NE(run.error->find(*c.error), std::string::npos) << *run.error;
    } else {
      EXPECT_EQ(run.error, std::nullopt);
    }
    EXPECT_EQ(seen(run.requests), c.requests);
    // The request and the polls share the run's one client.
    EXPECT_EQ(builds_, 1);
  }
}

TEST_F(StateChangeTest, Terminate) {
  const std::string base = "/v1/namespaces/ns/sandboxes/";
  struct Row {
    Case c;
    std::vector<std::string> ids;
  };
  // Names are handled one after another, and each is printed once its own DELETE has succeeded.
  // With `a`, `b`, `c` and a 404 for `b`, stdout holds `a`, the error names `b`, and no request
  // goes out for `c`. In the last row the path carries `x%2Fy`, while the output shows the name as
  // typed.
  const std::vector<Row> rows = {
      {{"two, redirected",
        {reply(200), reply(200)},
        false,
        "a\nb\n",
        "",
        std::nullopt,
        {"DELETE " + base + "a", "DELETE " + base + "b"}},
       {"a", "b"}},
      {{"two, on a terminal",
        {reply(200), reply(204)},
        true,
        "",
        "Terminated sandbox a\nTerminated sandbox b\n",
        std::nullopt,
        {"DELETE " + base + "a", "DELETE " + base + "b"}},
       {"a", "b"}},
      {{"a refusal stops the run after what was done",
        {reply(200), reply(404, "no such sandbox")},
        false,
        "a\n",
        "",
        "failed to terminate sandbox b (HTTP 404 Not Found): no such sandbox",
        {"DELETE " + base + "a", "DELETE " + base + "b"}},
       {"a", "b", "c"}},
      {{"a name is one encoded path segment",
        {reply(200)},
        false,
        "x/y\n",
        "",
        std::nullopt,
        {"DELETE " + base + "x%2Fy"}},
       {"x/y"}},
  };
  for (const auto& row : rows) {
    const auto& c = row.c;
    const auto& ids = row.ids;
    SCOPED_TRACE(c.name);
    auto run = drive(c.replies, c.terminal, [&](CliContext& ctx, const Io& io) {
      return qm::cli::sbx::run_terminate(ctx, {.sandbox_ids = ids}, io);
    });
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    if (c.error) {
      ASSERT_TRUE(run.error.has_value());
      EXPECT_NE(run.error->find(*c.error), std::string::npos) << *run.error;
    } else {
      EXPECT_EQ(run.error, std::nullopt);
    }
    // Compares the whole log in order, so an extra DELETE after a refusal would show up here.
    EXPECT_EQ(seen(run.requests), c.requests);
  }
}

TEST_F(StateChangeTest, InvalidIdentifierSendsNothing) {
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    // No reply is scripted, because the identifier has to be refused before a request is made.
    auto run = drive({}, false, [&](CliContext& ctx, const Io& io) {
      return qm::cli::sbx::run_suspend(ctx, {.sandbox_id = id, .no_wait = true}, io);
    });
    ASSERT_TRUE(run.error.has_value());
    EXPECT_NE(run.error->find("invalid sandbox ID or name"), std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.requests.empty());
  }
}

}  // namespace

// The namespace reaches a local control plane and the log endpoints as one encoded segment;
// one that would climb or vanish is refused before any request.
TEST_F(StateChangeTest, NamespaceIsOneSegmentOfControlAndLogPaths) {
  struct Row {
    const char* namespace_;
    std::vector<std::string> requests;
    // Empty when both calls are expected to succeed; otherwise both must fail with exactly this
    // text.
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"team a/b",
       {"DELETE /v1/namespaces/team%20a%2Fb/sandboxes/sb-1",
        "GET /v1/namespaces/team%20a%2Fb/sandboxes/sb-1/logs"},
       std::nullopt},
      {"team%b",
       {"DELETE /v1/namespaces/team%25b/sandboxes/sb-1",
        "GET /v1/namespaces/team%25b/sandboxes/sb-1/logs"},
       std::nullopt},
      {"..", {}, "namespace must not be '.' or '..'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.namespace_);
    // Set up by hand instead of through `drive`, since two calls share one context and one request
    // log here.
    http_ = std::make_shared<HttpMock>();
    // The first reply answers the DELETE, the second the log GET. A refused namespace gets none,
    // as neither call may reach the transport.
    if (!row.error) http_->next(reply(200)).next(reply(200, "{}"));
    StringWriter out, err;
    Io io{out, err, false, false};
    auto ctx = context();
    ctx.namespace_ = row.namespace_;
    // Both calls are made before anything is checked, so the log holds the DELETE followed by the
    // GET.
    auto terminated = qm::cli::sbx::run_terminate(ctx, {.sandbox_ids = {"sb-1"}}, io);
    auto logs = qm::cli::sbx::fetch_log_body(ctx, "sb-1", "/logs", "fetch logs");
    EXPECT_EQ(seen(http_->requests()), row.requests);
    if (row.error) {
      ASSERT_FALSE(terminated);
      ASSERT_FALSE(logs);
      EXPECT_EQ(terminated.error().text(), *row.error);
      EXPECT_EQ(logs.error().text(), *row.error);
    } else {
      EXPECT_TRUE(terminated);
      // The log body comes back as received, without being parsed.
      EXPECT_EQ(logs, "{}");
    }
  }
}
