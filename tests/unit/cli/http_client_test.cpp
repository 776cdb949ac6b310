/*
 * Checks which headers a client from `build_api_client` puts on the wire for each kind of
 * credential, and which values it refuses to build with. The fixture keeps one HTTP peer for the
 * whole suite; a test fills a `CliContext`, builds a client, sends a GET through it and compares
 * what the peer logged. The refusals need no peer, because `build_api_client` itself returns them
 * before there is a request.
 */
#include "cli/http_client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "unit/http_test_peer.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qm::cli::CliContext;
using qm::cli::CliError;
using qm::test::ScriptedPeer;

class ApiClientTest : public ::testing::Test {
 protected:
  // The directory has to exist before the peer is built on it. The process id in its name keeps
  // test processes that run at the same time apart.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qm_api_client_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    peer_ = new ScriptedPeer(dir_);
  }
  static void TearDownTestSuite() {
    // The peer goes first, since it was given the directory that is removed next.
    delete peer_;
    fs::remove_all(dir_);
  }
  // Leaves the credentials unset so that each test states its own. The fixed trace id is the one
  // the traceparent pattern expects.
  static CliContext context() {
    CliContext c;
    c.api_url = peer_->url();
    c.trace_id = "0123456789abcdef0123456789abcdef";
    return c;
  }
  // The headers of one GET through `client`, as name/value pairs in arrival order.
  static std::vector<std::pair<std::string, std::string>> headers_of(
      const qm::support::HttpClient& client) {
    auto r = client.send(qm::support::Request("GET", peer_->url("/whoami")));
    EXPECT_TRUE(r);
    auto log = peer_->log();
    // The peer outlives a single call, so `log()` has to hold just this one request; earlier
    // entries still in it would fail here.
    EXPECT_EQ(log.size(), 1u);
    std::vector<std::pair<std::string, std::string>> out;
    if (!log.empty()) {
      for (const auto& h : log[0]["headers"]) out.emplace_back(h[0], h[1]);
    }
    return out;
  }
  static std::vector<std::string> names(
      const std::vector<std::pair<std::string, std::string>>& hs) {
    std::vector<std::string> out;
    for (const auto& [k, v] : hs) {
      // The expected lists leave out Host. The other names keep their arrival order, so a
      // reordering fails the comparison too.
      if (k != "Host") out.push_back(k);
    }
    return out;
  }
  // Compares names by exact case and takes the first match. nullopt means the header was not sent,
  // which differs from one sent with an empty value.
  static std::optional<std::string> get(const std::vector<std::pair<std::string, std::string>>& hs,
                                        std::string_view name) {
    for (const auto& [k, v] : hs) {
      if (k == name) return v;
    }
    return std::nullopt;
  }

  static inline fs::path dir_;
  static inline ScriptedPeer* peer_ = nullptr;
};

TEST_F(ApiClientTest, HeadersPerCredential) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key, pat, org, project;
    std::vector<std::string> header_names;
    std::string authorization;
  };
  const std::vector<std::string> base = {"Accept", "User-Agent", "traceparent", "Authorization"};
  auto with = [&](std::vector<std::string> extra) {
    auto out = base;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  // In these rows {} is an absent value, while "" is one that is present but empty and still
  // produces its header.
  for (const auto& c : std::vector<Case>{
           {"api key wins", "key", "pat", "org", "prj", base, "Bearer key"},
           {"pat with both",
            {},
            "pat",
            "org",
            "prj",
            with({"X-Forwarded-Organization-Id", "X-Forwarded-Project-Id"}),
            "Bearer pat"},
           {"pat with organization only",
            {},
            "pat",
            "org",
            {},
            with({"X-Forwarded-Organization-Id"}),
            "Bearer pat"},
           {"pat with project only",
            {},
            "pat",
            {},
            "prj",
            with({"X-Forwarded-Project-Id"}),
            "Bearer pat"},
           {"empty organization is sent",
            {},
            "pat",
            "",
            {},
            with({"X-Forwarded-Organization-Id"}),
            "Bearer pat"},
           {"tab accepted",
            {},
            "pat",
            "a\tb",
            {},
            with({"X-Forwarded-Organization-Id"}),
            "Bearer pat"},
       }) {
    auto ctx = context();
    ctx.api_key = c.api_key;
    ctx.personal_access_token = c.pat;
    ctx.organization = c.org;
    ctx.project = c.project;
    auto client = qm::cli::build_api_client(ctx);
    ASSERT_TRUE(client) << c.name;
    auto hs = headers_of(*client);
    EXPECT_EQ(names(hs), c.header_names) << c.name;
    EXPECT_EQ(get(hs, "Authorization"), c.authorization) << c.name;
    EXPECT_EQ(get(hs, "Accept"), "application/json");
    EXPECT_EQ(get(hs, "User-Agent"), "Quillmarsh CLI (cpp/0.5.57)");
    if (c.org) {
      // With an API key the header must be missing although the context names an organization;
      // with a token it must carry the exact value, empty string and tab included.
      EXPECT_EQ(get(hs, "X-Forwarded-Organization-Id"), c.api_key ? std::nullopt : c.org);
    }
  }
}

TEST_F(ApiClientTest, TraceparentSharesTheRunsTraceIdWithASpanPerClient) {
  auto ctx = context();
  ctx.api_key = "key";
  auto a = qm::cli::build_api_client(ctx);
  auto b = qm::cli::build_api_client(ctx);
  ASSERT_TRUE(a && b);
  auto a1 = get(headers_of(*a), "traceparent");
  // A second request through the same client must repeat the first value: the span id belongs to
  // the client, not to the request.
  auto a2 = get(headers_of(*a), "traceparent");
  auto b1 = get(headers_of(*b), "traceparent");
  static const std::regex re("00-0123456789abcdef0123456789abcdef-[0-9a-f]{16}-01");
  ASSERT_TRUE(a1 && b1);
  EXPECT_TRUE(std::regex_match(*a1, re)) << *a1;
  EXPECT_TRUE(std::regex_match(*b1, re)) << *b1;
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b1);
}

TEST(ApiClient, Failures) {
  CliContext ctx;
  ctx.trace_id = "0123456789abcdef0123456789abcdef";
  auto none = qm::cli::build_api_client(ctx);
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().is<CliError::Auth>());
  EXPECT_EQ(none.error().get_if<CliError::Auth>()->message,
            "Missing API key or personal access token. Please run `qm login` to authenticate.");

  struct Case {
    std::optional<std::string> api_key, pat, org, project;
  };
  // Newline, 0x7f and 0x01 are refused in whichever value would be sent, unlike the tab accepted
  // in the header table.
  for (const auto& c : std::vector<Case>{
           {"key\nx", {}, {}, {}},
           {{}, "pat\x7f", {}, {}},
           {{}, "pat", "org\n", {}},
           {{}, "pat", "org", "p\x01"},
       }) {
    ctx.api_key = c.api_key;
    ctx.personal_access_token = c.pat;
    ctx.organization = c.org;
    ctx.project = c.project;
    auto r = qm::cli::build_api_client(ctx);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<CliError::Auth>());
    EXPECT_EQ(r.error().get_if<CliError::Auth>()->message, "failed to parse header value");
  }
  // An organization that would be refused is not looked at with an API key.
  ctx.api_key = "key";
  // The project still holds "p\x01" from the loop's last case, so this success shows that it is
  // skipped as well.
  ctx.organization = "bad\n";
  EXPECT_TRUE(qm::cli::build_api_client(ctx));
}

}  // namespace
