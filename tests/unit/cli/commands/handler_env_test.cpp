// Handlers read the environment only through their context: the same command, run against
// different injected environments, goes where each environment says, while the process's own
// environment is never read or changed.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/cache.hpp"
#include "cli/commands/parse.hpp"
#include "cli/commands/sbx/ps.hpp"
#include "unit/core_test_support.hpp"
#include "unit/handler_test_support.hpp"

namespace {

using qm::test::HandlerTest;
using qm::test::json_reply;
namespace sbx = qm::cli::sbx;

class HandlerEnvTest : public HandlerTest {};

// The sandbox proxy variable moves the process requests and nothing else: the control plane's
// lookup of a hosted sandbox stays where the API URL puts it.
TEST_F(HandlerEnvTest, SandboxProxyFollowsTheContextsEnvironment) {
  struct Case {
    const char* name;
    const char* api_url;
    std::map<std::string, std::string, std::less<>> env;
    const char* lookup;  // the control plane's URL, or nullptr where none is asked
    const char* url;     // where the process listing goes
    const char* host;    // its Host override ("" for none)
    const char* sandbox_header;
  };
  const Case cases[] = {
      {"hosted, no override",
       "https://api.example.dev",
       {},
       "https://sandbox.example.dev/sandboxes/web",
       "https://sandbox.example.dev/api/v1/processes",
       "",
       "sb1"},
      {"hosted, a local override",
       "https://api.example.dev",
       {{"QUILLMARSH_SANDBOX_PROXY_URL", " http://localhost:7000/p "}},
       "https://sandbox.example.dev/sandboxes/web",
       "http://localhost:7000/p/api/v1/processes",
       "sb1.local",
       ""},
      {"local, no override",
       "http://127.0.0.1:8900",
       {},
       nullptr,
       "http://localhost:9443/api/v1/processes",
       "web.local",
       ""},
      {"local, a hosted override",
       "http://127.0.0.1:8900",
       {{"QUILLMARSH_SANDBOX_PROXY_URL", "https://proxy.example.dev:8443/x"}},
       nullptr,
       "https://proxy.example.dev:8443/api/v1/processes",
       "",
       "web"},
      {"a blank override counts as unset",
       "http://127.0.0.1:8900",
       {{"QUILLMARSH_SANDBOX_PROXY_URL", " \t"}},
       nullptr,
       "http://localhost:9443/api/v1/processes",
       "web.local",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
    context.api_url = context.cloud_url = c.api_url;
    env = c.env;
    if (c.lookup) http->next(json_reply({{"sandbox_id", "sb1"}}));
    http->next(json_reply({{"processes", nlohmann::json::array()}}));

    auto r = run(sbx::run_ps, sbx::PsOptions{.sandbox_id = "web"});
    EXPECT_EQ(r.out, "No processes found.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto seen = http->requests();
    ASSERT_EQ(seen.size(), c.lookup ? 2u : 1u);
    if (c.lookup) {
      EXPECT_EQ(seen.front().method + " " + seen.front().url, std::string("GET ") + c.lookup);
    }
    const auto& listing = seen.back();
    EXPECT_EQ(listing.method + " " + listing.url, std::string("GET ") + c.url);
    EXPECT_EQ(listing.header("Host"), c.host);
    EXPECT_EQ(listing.header("X-Quillmarsh-Sandbox-Id"), c.sandbox_header);
  }
}

// The parse cache lives under the context's HOME: each of two homes answers with its own entry
// and nothing is sent.
TEST_F(HandlerEnvTest, ParseCacheFollowsTheContextsHome) {
  qm::testing::TempDir first, second;
  const std::string url = "https://docs.example.dev/report.pdf";
  const std::string key =
      qm::cli::parse_cache_key(qm::cli::parse_cache_scope(context), "url:" + url, std::nullopt);
  for (const auto* home : {&first, &second}) {
    const auto dir =
        qm::cli::cache_dir("parse", qm::testing::fixed_env({{"HOME", home->path().string()}}))
            .value();
    qm::cli::cache_write(dir, key, "parsed under " + home->path().filename().string());
  }
  for (const auto* home : {&first, &second}) {
    SCOPED_TRACE(home->path().string());
    env = {{"HOME", home->path().string()}};
    auto r = run(qm::cli::run_parse, qm::cli::ParseOptions{.path_or_url = url});
    EXPECT_EQ(r.out, "parsed under " + home->path().filename().string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_TRUE(http->requests().empty());
}

}  // namespace
