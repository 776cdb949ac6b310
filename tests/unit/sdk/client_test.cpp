/*
 * Exercises the cloud client from configuration to decoded reply. Most tests build a client from a
 * config, create a request, send it to a scripted HTTP peer, and then compare either the result or
 * the request the peer recorded. The peer is shared by the whole fixture and its log is emptied by
 * reading it, so a test that sends requests must read the log before the next one counts entries.
 * Tests outside the fixture cover header, URL and path helpers and client construction without the
 * peer.
 */
#include "sdk/client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "sdk/process_records.hpp"
#include "sdk/sandbox_records.hpp"
#include "unit/http_test_peer.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qm::sdk::CloudClient;
using qm::sdk::CloudClientConfig;
using qm::sdk::SdkError;
using qm::test::ScriptedPeer;

// Owns one peer and one temporary directory for the whole suite. Both are static because gtest
// creates a new fixture object for each test.
class SdkClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("qm_sdk_client_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    // The peer was given this directory, so it is destroyed before the directory is removed.
    // Deleting a null pointer is harmless if no test ever asked for the peer.
    delete peer_;
    peer_ = nullptr;
    fs::remove_all(dir_);
  }
  static ScriptedPeer& peer() {
    // Created on first use, after `SetUpTestSuite` has made the directory it needs.
    if (peer_ == nullptr) peer_ = new ScriptedPeer(dir_);
    return *peer_;
  }
  // A gtest ASSERT cannot be used in a function that returns a value, so a build failure is
  // recorded and the process stops, as there is no client to return.
  static CloudClient client(CloudClientConfig config) {
    auto c = qm::sdk::build_cloud_client(std::move(config));
    if (!c) {
      ADD_FAILURE() << c.error().text();
      std::abort();
    }
    return std::move(*c);
  }
  static CloudClient plain_client() {
    CloudClientConfig config;
    config.base_url = peer().url();
    return client(std::move(config));
  }
  // Sends GET {path} and returns the request as the peer saw it.
  static json seen(const CloudClient& c, const std::string& path = "/x") {
    auto req = qm::sdk::new_request(c, "GET", path).build();
    EXPECT_TRUE(req);
    auto sent = qm::sdk::send_and_check(c, std::move(*req));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().debug());
    auto log = peer().log();
    // Exactly one entry also proves that earlier tests left nothing behind in the shared log. If
    // the log is empty, a null JSON value is returned so that indexing does not go out of bounds.
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? json() : log[0];
  }

  static inline fs::path dir_;
  static inline ScriptedPeer* peer_ = nullptr;
};

std::optional<std::string> header(const json& request, std::string_view name) {
  return ScriptedPeer::header(request, name);
}

// Each row lists the configuration first and the expected headers after it. An empty token is not
// the same as no token: it still sends "Bearer " with its trailing space. An organization id set
// directly in the config is sent even without a project id.
TEST_F(SdkClientTest, DefaultHeadersPerConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> token, org, project, user_agent;
    std::optional<std::chrono::nanoseconds> timeout;
    // expected values; nullopt: header absent
    std::optional<std::string> authorization, org_header, project_header, agent, timeout_header;
  };
  using namespace std::chrono_literals;
  const std::string sdk_agent = "quillmarsh-cpp-sdk/0.5.57";
  std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {}, {}, {}, {}, {}, sdk_agent, {}},
      {"token", "tok", {}, {}, {}, {}, "Bearer tok", {}, {}, sdk_agent, {}},
      {"empty token", "", {}, {}, {}, {}, "Bearer ", {}, {}, sdk_agent, {}},
      {"org only", "tok", "org1", {}, {}, {}, "Bearer tok", "org1", {}, sdk_agent, {}},
      {"both ids", {}, "org1", "prj1", {}, {}, {}, "org1", "prj1", sdk_agent, {}},
      {"tab in token", "a\tb", {}, {}, {}, {}, "Bearer a\tb", {}, {}, sdk_agent, {}},
      {"user agent", {}, {}, {}, "tool/1", {}, {}, {}, {}, "tool/1", {}},
      {"timeout 1.5 s", {}, {}, {}, {}, 1500ms, {}, {}, {}, sdk_agent, "1500"},
  };
  for (const auto& c : cases) {
    CloudClientConfig config;
    config.base_url = peer().url();
    config.bearer_token = c.token;
    config.organization_id = c.org;
    config.project_id = c.project;
    config.user_agent = c.user_agent;
    config.timeout = c.timeout;
    auto request = seen(client(std::move(config)));
    EXPECT_EQ(header(request, "Authorization"), c.authorization) << c.name;
    EXPECT_EQ(header(request, "X-Forwarded-Organization-Id"), c.org_header) << c.name;
    EXPECT_EQ(header(request, "X-Forwarded-Project-Id"), c.project_header) << c.name;
    EXPECT_EQ(header(request, "User-Agent"), c.agent) << c.name;
    EXPECT_EQ(header(request, "X-Quillmarsh-Request-Timeout-Ms"), c.timeout_header) << c.name;
    // The trace header does not depend on configuration, so it is expected for every row.
    EXPECT_TRUE(header(request, "traceparent")) << c.name;
  }
}

// The ids are kept as a pair: the third argument must be true and both must be present, otherwise
// neither is stored. Present means not nullopt, so an empty organization id still counts. An empty
// token is likewise kept as an empty string.
TEST(SdkClient, ConfigConstructors) {
  using qm::sdk::client_config_new;
  auto both = client_config_new("u", "t", true, "o", "p", std::nullopt);
  EXPECT_EQ(both.organization_id, "o");
  EXPECT_EQ(both.project_id, "p");
  EXPECT_EQ(both.bearer_token, "t");
  auto one = client_config_new("u", "t", true, "o", std::nullopt, "ua");
  EXPECT_FALSE(one.organization_id);
  EXPECT_FALSE(one.project_id);
  EXPECT_EQ(one.user_agent, "ua");
  auto off = client_config_new("u", "", false, "o", "p", std::nullopt);
  EXPECT_FALSE(off.organization_id);
  EXPECT_EQ(off.bearer_token, "");
  auto empty_org = client_config_new("u", "t", true, "", "p", std::nullopt);
  EXPECT_EQ(empty_org.organization_id, "");
  EXPECT_TRUE(empty_org.middleware.empty());
  EXPECT_FALSE(empty_org.timeout);
}

TEST(SdkClient, InvalidHeaderValues) {
  // Puts a line feed into the token, the organization id and the project id in turn. Each must be
  // refused while the client is being built, before any request exists.
  for (auto field : {0, 1, 2}) {
    CloudClientConfig config;
    config.base_url = "http://127.0.0.1:1";
    std::string bad = "secret\nvalue";
    if (field == 0) config.bearer_token = bad;
    if (field == 1) config.organization_id = bad;
    if (field == 2) config.project_id = bad;
    auto c = qm::sdk::build_cloud_client(std::move(config));
    ASSERT_FALSE(c);
    ASSERT_TRUE(c.error().is<SdkError::InvalidHeaderValue>());
    EXPECT_EQ(c.error().text(), "Invalid header value: failed to parse header value");
    // The debug text must not repeat the rejected value, since that value may be a credential.
    EXPECT_EQ(c.error().debug().find("secret"), std::string::npos);
  }
  CloudClientConfig config;
  config.base_url = "http://127.0.0.1:1";
  // A bad user agent also fails the build, but under the `Http` variant instead of
  // `InvalidHeaderValue`.
  config.user_agent = "agent\x01";
  auto c = qm::sdk::build_cloud_client(std::move(config));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<SdkError::Http>());
  // The empty string, tab and bytes from 0x80 up are accepted, whether or not they form valid
  // UTF-8.
  for (const char* ok : {"", "tab\there", "caf\xC3\xA9", "\x80\xFF"}) {
    EXPECT_TRUE(qm::sdk::header_value(ok)) << ok;
  }
  // Other control characters are refused, including carriage return and 0x7f.
  for (const char* bad : {"\x01", "a\rb", "\x1f", "\x7f"}) EXPECT_FALSE(qm::sdk::header_value(bad));
}

TEST(SdkClient, TraceparentFormat) {
  // The length follows from the pattern: "00-" is 3, the trace id 32, a dash 1, the span id 16 and
  // "-01" 3, giving 55. The trace id therefore starts at offset 3, which is what the `substr(3,
  // 32)` calls rely on.
  static const std::regex re("00-([0-9a-f]{32})-([0-9a-f]{16})-01");
  auto a = qm::sdk::new_traceparent();
  auto b = qm::sdk::new_traceparent();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.value, m, re)) << a.value;
  EXPECT_EQ(a.value.size(), 55u);
  EXPECT_EQ(m[1], a.trace_id);
  std::smatch n;
  ASSERT_TRUE(std::regex_match(b.value, n, re));
  EXPECT_NE(a.trace_id, b.trace_id);
  EXPECT_NE(m[2].str(), n[2].str());

  qm::support::Request request("GET", "http://h/");
  // The old value is planted to show that the header is replaced. Appending would leave two, and
  // the loop below counts them.
  request.headers.append("traceparent", "old");
  auto id = qm::sdk::add_trace_headers(std::nullopt, request);
  int count = 0;
  for (const auto& h : request.headers) {
    if (h.name == "traceparent") {
      ++count;
      EXPECT_EQ(h.value.substr(3, 32), id);
    }
  }
  EXPECT_EQ(count, 1);
  // Passing nullopt as the timeout adds no timeout header.
  EXPECT_FALSE(request.headers.contains("X-Quillmarsh-Request-Timeout-Ms"));

  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds timeout;
    std::optional<std::string_view> header;
  };
  // Timeouts are cut down to whole milliseconds, not rounded: 2999 microseconds gives "2".
  // Anything under one millisecond would become 0, and the header is then left out.
  for (const auto& c : std::vector<Case>{{999us, std::nullopt},
                                         {1ms, "1"},
                                         {2999us, "2"},
                                         {1500ms, "1500"},
                                         {86400s, "86400000"}}) {
    qm::support::Request r("GET", "http://h/");
    qm::sdk::add_timeout_header(c.timeout, r);
    EXPECT_EQ(r.headers.get("X-Quillmarsh-Request-Timeout-Ms"), c.header) << c.timeout.count();
  }
}

// The trace id handed to the caller has to match the one on the wire, or it could not be used to
// find the request in server logs. Two requests from the same client must differ.
TEST_F(SdkClientTest, EachRequestGetsItsOwnTraceIdAndItIsTheOneReturned) {
  auto c = plain_client();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto sent = qm::sdk::send_and_check(c, *qm::sdk::new_request(c, "GET", "/t").build());
    ASSERT_TRUE(sent);
    auto log = peer().log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(header(log[0], "traceparent")->substr(3, 32), sent->trace_id);
    ids.push_back(sent->trace_id);
  }
  EXPECT_NE(ids[0], ids[1]);
}

// The two strings are joined as they are, with no slash added or removed: "/base/" plus "/path"
// keeps both slashes, and "/base" plus "path" gets none.
TEST_F(SdkClientTest, UrlIsBaseFollowedByPath) {
  CloudClientConfig config;
  config.base_url = peer().url("/base/");
  auto request = seen(client(std::move(config)), "/path");
  EXPECT_EQ(request["path"], "/base//path");
  // The config was moved from, so it is reset to defaults before being filled again.
  config = {};
  config.base_url = peer().url("/base");
  request = seen(client(std::move(config)), "path");
  EXPECT_EQ(request["path"], "/basepath");

  config = {};
  config.base_url = "";
  // An empty base URL does not stop the client from being built. The error appears when a request
  // is built, because a bare path is not a complete URL.
  auto empty = client(std::move(config));
  auto built = qm::sdk::new_request(empty, "GET", "/api/v1/files").build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, qm::support::HttpError::Kind::Builder);
}

// A member is read from the whole body, however much of it the error text shows.
TEST_F(SdkClientTest, ServerErrorMemberComesFromTheWholeBody) {
  // Both strings are longer than the shown limit. The expected note of 6144 more bytes for a
  // message of 71680 puts that limit at 65536, so in the first case the message lies beyond the
  // cut and can be found only by parsing the full body.
  const std::string pad(100 << 10, 'p');
  const std::string long_message(70 << 10, 'm');
  struct Case {
    std::string body;
    std::string expected;
  };
  // In the last case the 8 characters before the padding take up part of the shown text, so 8
  // fewer padding characters fit. The closing quote and brace bring the body to the padding plus
  // 10, which leaves 102410 - 65536 = 36874 bytes unshown.
  const std::vector<Case> cases = {
      {R"({"pad":")" + pad + R"(","message":"branch exists"})", "branch exists"},
      {R"({"message":")" + long_message + R"("})",
       std::string(qm::support::kErrorBodyShown, 'm') + " \u2026 (6144 more bytes)"},
      // No member: the cut text, as the error shows it.
      {R"({"pad":")" + pad + R"("})",
       R"({"pad":")" + std::string(qm::support::kErrorBodyShown - 8, 'p') + " \u2026 (" +
           std::to_string(pad.size() + 10 - qm::support::kErrorBodyShown) + " more bytes)"},
  };
  auto c = plain_client();
  for (const auto& cs : cases) {
    // `json::array` fixes the outer list as an array, while the inner list of key and value pairs
    // becomes an object. The script is thus an array holding one reply.
    peer().script(json::array({{{"status", 409}, {"body", cs.body}}}));
    auto sent = qm::sdk::send_and_check(c, *qm::sdk::new_request(c, "GET", "/s").build());
    ASSERT_FALSE(sent);
    const auto* server = sent.error().get_if<SdkError::ServerError>();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->member_or_message("message"), cs.expected);
    // The extra 100 leaves room for the status prefix and the note about the remaining bytes.
    EXPECT_LT(sent.error().text().size(), qm::support::kErrorBodyShown + 100);
  }
  // Empties the shared log so these requests are not counted by a later test.
  peer().log();
}

TEST_F(SdkClientTest, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    std::size_t variant;
    std::string text;
  };
  // Variant positions are computed from sample values, so reordering the alternatives in
  // `SdkError::Value` does not break the table.
  const auto kAuthn = SdkError::Value(SdkError::Authentication{}).index();
  const auto kAuthz = SdkError::Value(SdkError::Authorization{}).index();
  const auto kServer = SdkError::Value(SdkError::ServerError{}).index();
  // Only 401 and 403 have variants of their own; the other statuses here, even 302, become
  // `ServerError`. An empty body is replaced by the reason phrase for 401 and 403, by "Server
  // error" for 500 and by "Request failed" for 409 and 302. A body of two spaces is not empty and
  // is kept. The escaped 0xFF byte is not valid UTF-8 and comes out as U+FFFD, the three bytes EF
  // BF BD.
  std::vector<Case> cases = {
      {401, "", kAuthn, "Authentication failed: Unauthorized"},
      {401, "token expired", kAuthn, "Authentication failed: token expired"},
      {403, "", kAuthz, "Authorization failed: Forbidden"},
      {404, R"({"error":"no such sandbox"})", kServer,
       R"(Server error: 404 Not Found - {"error":"no such sandbox"})"},
      {409, "", kServer, "Server error: 409 Conflict - Request failed"},
      {500, "", kServer, "Server error: 500 Internal Server Error - Server error"},
      {503, "bad \\xFF byte", kServer,
       "Server error: 503 Service Unavailable - bad \xEF\xBF\xBD byte"},
      {599, "  ", kServer, "Server error: 599 <unknown status code> -   "},
      {302, "", kServer, "Server error: 302 Found - Request failed"},
      {429, "slow down", kServer, "Server error: 429 Too Many Requests - slow down"},
  };
  auto c = plain_client();
  for (const auto& cs : cases) {
    peer().script(json::array({{{"status", cs.status}, {"body_escaped", cs.body}}}));
    auto sent = qm::sdk::send_and_check(c, *qm::sdk::new_request(c, "GET", "/s").build());
    ASSERT_FALSE(sent) << cs.status;
    EXPECT_EQ(sent.error().index(), cs.variant) << cs.status;
    EXPECT_EQ(sent.error().text(), cs.text);
    if (const auto* server = sent.error().get_if<SdkError::ServerError>()) {
      EXPECT_EQ(server->status, cs.status);
    }
  }
  // Also needed by this test: the check on `log()[0]` below must find the raw request, not the
  // first one from the loop.
  peer().log();

  // send_raw hands back any status.
  peer().script(json::array({{{"status", 500}, {"body", "boom"}}}));
  auto raw = qm::sdk::send_raw(c, *qm::sdk::new_request(c, "GET", "/r").build());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status(), 500);
  EXPECT_EQ(*raw->text(), "boom");
  EXPECT_TRUE(header(peer().log()[0], "traceparent"));
}

TEST_F(SdkClientTest, SendJsonDecodesWithPaths) {
  auto c = plain_client();
  // Scripts a single reply and sends a single request, so each call below is paired with its own
  // reply.
  auto send = [&](json reply) {
    peer().script(json::array({reply}));
    return qm::sdk::send_json<qm::sdk::ProcessInfo>(c,
                                                    *qm::sdk::new_request(c, "GET", "/p").build());
  };
  const std::string process =
      R"({"pid":7,"status":"running","command":"sh","started_at":"2024-01-01T00:00:00Z"})";
  // Text after the JSON value is ignored, as in the operation log decoder.
  auto ok = send({{"body", process + " trailing text"}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->value.pid, 7);
  EXPECT_EQ(ok->trace_id.size(), 32u);

  // A 204 passes the status check, but its empty body cannot be decoded, so the call still fails.
  // The path is empty because no member had been reached.
  auto empty = send({{"status", 204}, {"body", ""}});
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().is<SdkError::JsonWithError>());
  EXPECT_TRUE(empty.error().get_if<SdkError::JsonWithError>()->error.path.empty());

  auto missing = send({{"body", R"({"status":"running","command":"sh","started_at":null})"}});
  ASSERT_FALSE(missing);
  // Position 0 means the text starts with the decoder's message, with no path in front for a
  // member missing at the top level.
  EXPECT_EQ(missing.error().text().find("missing field `pid`"), 0u) << missing.error().text();

  // The id is a number where a string is expected. The path must carry both the list index and the
  // member name.
  peer().script(json::array({{{"body", R"({"items":[{"file_system_id":1}]})"}}}));
  auto list = qm::sdk::send_json<qm::sdk::ListResponse<qm::sdk::FileSystemMount>>(
      c, *qm::sdk::new_request(c, "GET", "/l").build());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().get_if<SdkError::JsonWithError>()->error.path_text(),
            "items[0].file_system_id")
      << list.error().text();
  peer().log();
}

// A status in the accepted list has its body decoded as if the call had succeeded. The list is
// exact: 502 is still a `ServerError` when 504 is accepted. The two scripted replies are used in
// order, one per request.
TEST_F(SdkClientTest, AcceptedStatuses) {
  auto c = plain_client();
  static constexpr std::uint16_t k504[] = {504};
  peer().script(
      json::array({{{"status", 504}, {"body", "[1,2]"}}, {{"status", 502}, {"body", ""}}}));
  auto accepted = qm::sdk::send_json_accepting<std::vector<int>>(
      c, *qm::sdk::new_request(c, "GET", "/a").build(), k504);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->value, (std::vector<int>{1, 2}));
  auto refused = qm::sdk::send_json_accepting<std::vector<int>>(
      c, *qm::sdk::new_request(c, "GET", "/a").build(), k504);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<SdkError::ServerError>()->status, 502);
  peer().log();
}

TEST_F(SdkClientTest, ExecutionFailuresAreMiddlewareErrors) {
  // Records its name, marks the request with a header, and then optionally fails. It holds a plain
  // pointer to `order`, so that vector must outlive the clients using it.
  struct Refuse : qm::sdk::Middleware {
    Refuse(std::vector<std::string>* o, std::string n, bool f)
        : order(o), name(std::move(n)), fail(f) {}
    std::vector<std::string>* order;
    std::string name;
    bool fail;
    std::expected<void, qm::support::Error> handle(qm::support::Request& r) override {
      order->push_back(name);
      r.headers.set("X-Seen-" + name, "1");
      if (fail) return std::unexpected(qm::support::Error("refused by middleware"));
      return {};
    }
  };
  std::vector<std::string> order;
  CloudClientConfig config;
  config.base_url = peer().url();
  config.middleware = {std::make_shared<Refuse>(&order, "a", false),
                       std::make_shared<Refuse>(&order, "b", false)};
  auto request = seen(client(std::move(config)));
  // Middleware runs in the order it is configured, and the header it sets reaches the peer.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(header(request, "X-Seen-a"));

  config = {};
  config.base_url = peer().url();
  config.middleware = {std::make_shared<Refuse>(&order, "c", true)};
  auto refusing = client(std::move(config));
  auto sent =
      qm::sdk::send_and_check(refusing, *qm::sdk::new_request(refusing, "GET", "/m").build());
  ASSERT_FALSE(sent);
  // The refusal keeps its own text and is wrapped in the `Middleware` variant.
  EXPECT_TRUE(sent.error().is<SdkError::Middleware>());
  EXPECT_EQ(sent.error().text(), "refused by middleware");
  // An empty log proves the request was stopped before it was sent. This works because `seen` has
  // already emptied the log.
  EXPECT_TRUE(peer().log().empty());

  config = {};
  config.base_url = "http://127.0.0.1:1";
  config.bearer_token = "very-secret";
  auto down = client(std::move(config));
  // A failed connection is reported under the same variant as a middleware refusal. The query
  // string is dropped from the URL in the message, and neither its value nor the bearer token may
  // appear in the debug text.
  auto failed =
      qm::sdk::send_and_check(down, *qm::sdk::new_request(down, "GET", "/m?token=abc").build());
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<SdkError::Middleware>());
  EXPECT_EQ(failed.error().text(), "error sending request for url (http://127.0.0.1:1/m)");
  EXPECT_EQ(failed.error().debug().find("very-secret"), std::string::npos);
  EXPECT_EQ(failed.error().debug().find("abc"), std::string::npos);
}

// The host is compared without regard to case, and the scheme, port and path play no part. The
// match is otherwise exact: a trailing dot or the IPv6 loopback form does not count as local. Text
// that is not a URL gives false, not an error.
TEST(SdkClient, IsLocalApiUrl) {
  struct Case {
    const char* url;
    bool local;
  };
  for (const auto& c : std::vector<Case>{
           {"http://localhost:8080/x", true},
           {"https://127.0.0.1", true},
           {"http://LOCALHOST/", true},
           {"http://localhost./", false},
           {"http://[::1]:80/", false},
           {"http://api.example.com", false},
           {"not a url", false},
           {"", false},
       }) {
    EXPECT_EQ(qm::sdk::is_local_api_url(c.url), c.local) << c.url;
  }
}

// "." and ".." are special because URL handling treats them as dot segments and would resolve them
// away, changing which resource the path names. An empty id would leave an empty segment. Three
// dots have no such meaning and are accepted.
TEST(SdkClient, PathIdsRefusedBeforeAnyRequest) {
  EXPECT_TRUE(qm::sdk::check_path_id("sandbox id", "sb-1"));
  EXPECT_TRUE(qm::sdk::check_path_id("sandbox id", "..."));
  for (const char* id : {"", ".", ".."}) {
    auto r = qm::sdk::check_path_id("sandbox id", id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SdkError::ClientError>());
  }
  EXPECT_EQ(qm::sdk::check_path_id("sandbox id", "").error().text(),
            "Client error: sandbox id must not be empty");
  EXPECT_EQ(qm::sdk::check_path_id("sandbox id", "..").error().text(),
            "Client error: sandbox id must not be '.' or '..'");
}

TEST(SdkClient, ProjectPathsEncodeEachIdOnce) {
  // A slash inside an id becomes %2F, so it cannot add a path segment, and a space becomes %20.
  // The percent sign itself is encoded, turning "p%1" into "p%251". Callers must therefore pass
  // raw ids, as an already encoded one would be encoded again.
  EXPECT_EQ(qm::sdk::project_path("org/9 x", "p%1").value(),
            "/platform/v1/organizations/org%2F9%20x/projects/p%251");
  EXPECT_EQ(qm::sdk::organization_path("o").value(), "/platform/v1/organizations/o");
  struct Case {
    const char *organization, *project, *error;
  };
  const Case cases[] = {
      {"", "p", "Client error: organization id must not be empty"},
      {"..", "p", "Client error: organization id must not be '.' or '..'"},
      {"o", "", "Client error: project id must not be empty"},
      {"o", ".", "Client error: project id must not be '.' or '..'"},
      {"o", "..", "Client error: project id must not be '.' or '..'"},
  };
  // Errors from the id check come through unchanged and say which of the two ids was refused.
  for (const auto& c : cases) {
    auto path = qm::sdk::project_path(c.organization, c.project);
    ASSERT_FALSE(path) << c.organization << "/" << c.project;
    EXPECT_EQ(path.error().text(), c.error);
  }
}

}  // namespace
