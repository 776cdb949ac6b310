// The lookup of a typed sandbox ID or name on a hosted control plane, as a user of a proxy
// command sees it: the request sent, where the proxy request then goes, and each failure's
// report.

#include <gtest/gtest.h>

#include <string>

#include "cli/commands/sbx/ps.hpp"
#include "cli/http_client.hpp"
#include "unit/handler_test_support.hpp"

namespace {

using qm::test::HandlerTest;
using qm::test::json_reply;
using qm::test::Reply;
using qm::test::text_reply;
namespace sbx = qm::cli::sbx;

// The typed "my box" must reach the server percent-encoded, its space as %20, and the lookup goes
// to the host that begins with "sandbox" although the context is given the one that begins with
// "api".
constexpr const char* kLookup = "https://sandbox.example.dev/sandboxes/my%20box";

class SandboxLookupTest : public HandlerTest {
 public:
  // A hosted address rather than a loopback one: the lookup under test is made for a hosted
  // control plane.
  SandboxLookupTest() { context.api_url = context.cloud_url = "https://api.example.dev"; }
};

TEST_F(SandboxLookupTest, RequestsAndReports) {
  struct Case {
    const char* name;
    Reply lookup;
    const char* listing_url;  // where the process listing goes; nullptr: not sent
    std::string err;
    int status;
    // Defaulted, as are the hints, so that rows which send no listing can end at the status.
    std::string sandbox_header = "";  // of the listing
    std::string hint = "";
  };
  // The reply carries both a text and a body error. The expected report ends after its colon, so
  // "gone" must not leak into it.
  Reply unreadable = text_reply("gone", 502);
  unreadable.body_error =
      qm::support::HttpError{qm::support::HttpError::Kind::Body, "error reading body", nullptr};
  const Case cases[] = {
      {"the record's id, hint and ingress endpoint",
       json_reply({{"sandbox_id", "sb1"},
                   {"routing_hint", "h1"},
                   {"ingress_endpoint", "https://edge.example.dev:444/x"}}),
       "https://edge.example.dev:444/api/v1/processes", "", 0, "sb1", "h1"},
      {"a record without ingress uses the proxy base", json_reply({{"id", "sb2"}}),
       "https://sandbox.example.dev/api/v1/processes", "", 0, "sb2"},
      {"a record that is no object leaves the typed id", json_reply(nlohmann::json::array()),
       "https://sandbox.example.dev/api/v1/processes", "", 0, "my box"},
      {"a refused lookup shows status and body",
       text_reply(R"({"message": "sandbox not found"})", 404), nullptr,
       "Error: failed to resolve sandbox my box (HTTP 404 Not Found): "
       "{\"message\": \"sandbox not found\"}\n",
       1},
      {"an empty refusal keeps its empty body", Reply{.status = 401}, nullptr,
       "Error: failed to resolve sandbox my box (HTTP 401 Unauthorized): \n", 1},
      {"an unreadable refusal counts as empty", unreadable, nullptr,
       "Error: failed to resolve sandbox my box (HTTP 502 Bad Gateway): \n", 1},
      {"a record that is no JSON", text_reply("not json"), nullptr,
       "Error: HTTP request failed: error decoding response body\n"
       "  Caused by: expected ident at line 1 column 2\n",
       1},
      {"no connection",
       Reply{.send_error = qm::support::HttpError{qm::support::HttpError::Kind::Connect,
                                                  "error sending request", nullptr}},
       nullptr, "Error: HTTP request failed: error sending request\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mock for each row keeps the request count and any unused reply of one row out of the
    // next. The context holds its own pointer, so it must be set again too.
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
    http->next(c.lookup);
    if (c.listing_url) http->next(json_reply({{"processes", nlohmann::json::array()}}));

    auto r = run(sbx::run_ps, sbx::PsOptions{.sandbox_id = "my box"});
    EXPECT_EQ(r.out, c.status == 0 ? "No processes found.\n" : "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    auto seen = http->requests();
    // This has to be an ASSERT, since the lines below index the requests. A failure ends the whole
    // test, including the remaining rows.
    ASSERT_EQ(seen.size(), c.listing_url ? 2u : 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].url, std::string("GET ") + kLookup);
    // The run's own client: its token headers and no header of the client library's.
    expect_token_headers(seen[0]);
    EXPECT_EQ(seen[0].header("User-Agent"), qm::cli::cli_user_agent());
    // Only the version and trace ID are compared, as the rest of the header is not known here.
    EXPECT_TRUE(seen[0].header("traceparent").starts_with("00-" + context.trace_id + "-"))
        << seen[0].header("traceparent");
    if (c.listing_url) {
      EXPECT_EQ(seen[1].method + " " + seen[1].url, std::string("GET ") + c.listing_url);
      // A header value is not percent-encoded: the typed ID is expected here as "my box", with its
      // space.
      EXPECT_EQ(seen[1].header("X-Quillmarsh-Sandbox-Id"), c.sandbox_header);
      EXPECT_EQ(seen[1].header("X-Quillmarsh-Route-Hint"), c.hint);
    }
  }
}

}  // namespace
