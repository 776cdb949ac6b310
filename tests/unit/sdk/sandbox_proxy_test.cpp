/*
 * Checks how requests reach a sandbox through the proxy: choosing the base address, building the
 * client and its headers, judging which failures are transient, and addressing processes in paths.
 * The choice of address reads its environment through a lookup passed as an argument, so the tests
 * set no real variables. Header tests send requests to a scripted peer and inspect its log. The
 * others work on values alone, except one that provokes a refused connection.
 */
#include "sdk/sandbox_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "unit/http_test_peer.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qm::sdk::CloudClient;
using qm::sdk::ProcessRef;
using qm::sdk::SdkError;
using qm::test::ScriptedPeer;

// The returned lookup owns the map, so it stays valid after the caller's argument is gone. The
// name is copied to a std::string because this map's find takes no string_view.
qm::support::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

CloudClient make_client(std::string base_url, std::optional<std::string> token = std::nullopt) {
  qm::sdk::CloudClientConfig config;
  config.base_url = std::move(base_url);
  config.bearer_token = std::move(token);
  config.organization_id = "org1";
  config.project_id = "prj1";
  auto c = qm::sdk::build_cloud_client(std::move(config));
  // The function returns a value, so gtest's fatal assertions cannot be used here; aborting stops
  // a broken setup at once.
  if (!c) std::abort();
  return std::move(*c);
}

TEST(SandboxProxy, Routing) {
  struct Case {
    const char* name;
    std::string api_url;
    std::optional<std::string> explicit_url;
    std::map<std::string, std::string> env;
    std::string base_url;
    std::optional<std::string> host_header;
  };
  std::vector<Case> cases = {
      {"local api", "http://localhost:8080", {}, {}, "http://localhost:9443", "sb-1.local"},
      {"local api by address",
       "http://127.0.0.1:1/x",
       {},
       {},
       "http://localhost:9443",
       "sb-1.local"},
      {"derived", "https://api.example.com:8443/v1?q=1", {}, {}, "https://sandbox.example.com", {}},
      {"hosted default",
       "https://platform.example.com",
       {},
       {},
       "https://sandbox.quillmarsh.com",
       {}},
      {"unparsable api", "not a url", {}, {}, "https://sandbox.quillmarsh.com", {}},
      {"international api host",
       "http://api.b\xC3\xBC"
       "cher.test:8080/v1",
       {},
       {},
       "http://sandbox.xn--bcher-kva.test",
       {}},
      {"full-width localhost",
       "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
       "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94:8900",
       {},
       {},
       "http://localhost:9443",
       "sb-1.local"},
      {"explicit wins",
       "http://localhost:8080",
       "https://ingress.example.net/p",
       {{"QUILLMARSH_SANDBOX_PROXY_URL", "https://env.example.net"}},
       "https://ingress.example.net",
       {}},
      {"env wins over local",
       "http://localhost:8080",
       {},
       {{"QUILLMARSH_SANDBOX_PROXY_URL", "https://env.example.net/path?q"}},
       "https://env.example.net",
       {}},
      {"env local keeps path",
       "https://api.example.com",
       {},
       {{"QUILLMARSH_SANDBOX_PROXY_URL", "http://127.0.0.1:7000/base"}},
       "http://127.0.0.1:7000/base",
       "sb-1.local"},
      {"env empty", "https://api.example.com", {}, {{"QUILLMARSH_SANDBOX_PROXY_URL", ""}}, "", {}},
      {"env not UTF-8",
       "https://api.example.com",
       {},
       {{"QUILLMARSH_SANDBOX_PROXY_URL", "https://\xFF.example"}},
       "https://sandbox.example.com",
       {}},
      {"default port dropped",
       "https://api.example.com",
       "https://p.example.net:443/x",
       {},
       "https://p.example.net",
       {}},
      {"other port kept",
       "https://api.example.com",
       "https://p.example.net:8443/x",
       {},
       "https://p.example.net:8443",
       {}},
  };
  // One client serves each row, so the result must follow the row's api_url and not the client's
  // own base address.
  auto origin = make_client("https://api.example.com", "tok");
  for (const auto& c : cases) {
    auto proxy = qm::sdk::sandbox_proxy_client(c.api_url, origin, "sb-1", c.explicit_url,
                                               std::nullopt, env_of(c.env));
    EXPECT_EQ(proxy.client.base_url, c.base_url) << c.name;
    EXPECT_EQ(proxy.sandbox.proxy_url, c.base_url) << c.name;
    EXPECT_EQ(proxy.sandbox.host_header, c.host_header) << c.name;
    EXPECT_EQ(proxy.sandbox.sandbox_id, "sb-1") << c.name;
  }
}

TEST(SandboxProxy, ProxyBaseForImageBuilds) {
  // A local API address is returned whole here, path included, where the routing above moves to
  // the local proxy port.
  EXPECT_EQ(qm::sdk::proxy_base_for_api_url("http://localhost:8080/api"),
            "http://localhost:8080/api");
  EXPECT_EQ(qm::sdk::proxy_base_for_api_url("https://api.x.dev:1/p"), "https://sandbox.x.dev");
  EXPECT_EQ(qm::sdk::proxy_base_for_api_url("https://x.dev"), "https://sandbox.quillmarsh.com");
  EXPECT_EQ(qm::sdk::proxy_base_for_api_url(""), "https://sandbox.quillmarsh.com");
  // The literal is split because a hex escape takes as many hex digits as follow, and the c that
  // starts the next part is one.
  EXPECT_EQ(qm::sdk::proxy_base_for_api_url("https://api.b\xC3\xBC"
                                            "cher.test"),
            "https://sandbox.xn--bcher-kva.test");
  EXPECT_EQ(qm::sdk::proxy_base_for_api_url("https://API.XN--BCHER-KVA.test/x"),
            "https://sandbox.xn--bcher-kva.test");
  EXPECT_TRUE(qm::sdk::is_local_api_url("http://LOCALHOST\xE3\x80\x82:1") == false);
  EXPECT_TRUE(
      qm::sdk::is_local_api_url("http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83"
                                "\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F"
                                "\xEF\xBD\x93\xEF\xBD\x94:8900"));
  // An API host that is no valid name never silently becomes the hosted default.
  qm::sdk::ImageBuilderConnection bad{
      "https://api.a\xE2\x80\x8D"
      "b.test",
      "tok",
      std::nullopt,
      std::nullopt,
      std::nullopt,
      false};
  auto refused = qm::sdk::proxy_client_from_config(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Client error: invalid API URL https://api.a\xE2\x80\x8D"
            "b.test: the host name 'api.a\xE2\x80\x8D"
            "b.test' is not a valid international domain name");
  qm::sdk::ImageBuilderConnection conn{"http://127.0.0.1:9", "tok", "o", "p", std::nullopt, true};
  auto client = qm::sdk::proxy_client_from_config(conn);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url, "http://127.0.0.1:9");
  EXPECT_EQ(client->default_headers.get("X-Forwarded-Project-Id"), "p");
}

class SandboxProxyRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("qm_sandbox_proxy_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    peer_ = new ScriptedPeer(dir_);
  }
  static void TearDownTestSuite() {
    // The peer was given this directory, so it goes first.
    delete peer_;
    fs::remove_all(dir_);
  }
  static inline fs::path dir_;
  static inline ScriptedPeer* peer_ = nullptr;
};

TEST_F(SandboxProxyRequests, RoutingHeadersAndCredentials) {
  // Counts through a pointer because the config takes the recorder over, while the test reads the
  // total after the requests.
  struct Recorder : qm::sdk::Middleware {
    int* calls;
    explicit Recorder(int* c) : calls(c) {}
    std::expected<void, qm::support::Error> handle(qm::support::Request&) override {
      ++*calls;
      return {};
    }
  };
  int calls = 0;
  qm::sdk::CloudClientConfig config;
  config.base_url = "http://localhost:1";
  config.bearer_token = "tok";
  config.middleware = {std::make_shared<Recorder>(&calls)};
  auto origin = qm::sdk::build_cloud_client(std::move(config));
  ASSERT_TRUE(origin);

  for (bool with_hint : {false, true}) {
    // A local proxy address: used whole, with the Host override.
    auto proxy = qm::sdk::sandbox_proxy_client(
        "https://api.example.com", *origin, "sb-1", peer_->url("/prefix"),
        with_hint ? std::optional<std::string>("hint-7") : std::nullopt, env_of({}));
    auto request = qm::sdk::new_sandbox_request(proxy, "GET", "/api/v1/health").build();
    ASSERT_TRUE(request);
    ASSERT_TRUE(qm::sdk::send_and_check(proxy.client, std::move(*request)));
    auto seen = peer_->log();
    // Exactly one in both passes: log hands over the requests made since it was last called.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/prefix/api/v1/health");
    EXPECT_EQ(ScriptedPeer::header(seen[0], "Host"), "sb-1.local");
    EXPECT_EQ(ScriptedPeer::header(seen[0], "X-Quillmarsh-Sandbox-Id"), "sb-1");
    EXPECT_EQ(ScriptedPeer::header(seen[0], "X-Quillmarsh-Route-Hint").has_value(), with_hint);
    // The originating client's credentials travel along.
    EXPECT_EQ(ScriptedPeer::header(seen[0], "Authorization"), "Bearer tok");
    if (with_hint) {
      std::vector<std::string> names;
      for (const auto& h : seen[0]["headers"]) names.push_back(h[0]);
      auto id = std::find(names.begin(), names.end(), "X-Quillmarsh-Sandbox-Id");
      auto hint = std::find(names.begin(), names.end(), "X-Quillmarsh-Route-Hint");
      // Headers are listed in the order received. A missing hint would sit at end and pass this
      // comparison, so the presence check above is needed as well.
      EXPECT_LT(id, hint);
    }
  }
  // The originating client's middleware is not applied to proxy requests.
  EXPECT_EQ(calls, 0);

  // Creating the proxy client does not fail on this id; the line break is refused as a header
  // value when the request is built.
  auto bad = qm::sdk::sandbox_proxy_client("https://api.example.com", *origin, "sb\n1",
                                           peer_->url(), std::nullopt, env_of({}));
  auto request = qm::sdk::new_sandbox_request(bad, "GET", "/x").build();
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().cause->text, "failed to parse header value");
}

TEST(SandboxProxy, TransientRule) {
  struct Case {
    int status;
    std::string message;
    bool transient;
  };
  // 502, 503 and 504 are transient without a telling message. For the other statuses here the text
  // decides: PROXY_ERROR makes a 500 or a 404 transient, and "not running" does so for 400 but not
  // for 409. Letter case matters, so proxy_error and Not Running do not count.
  for (const auto& c : std::vector<Case>{
           {503, "anything", true},
           {502, "", true},
           {504, "Server error", true},
           {500, "Server error", false},
           {500, "upstream PROXY_ERROR", true},
           {500, "Failed to proxy request to sandbox", true},
           {400, "sandbox is not running yet", true},
           {409, "sandbox is not running yet", false},
           {404, "PROXY_ERROR", true},
           {404, "proxy_error", false},
           {400, "Not Running", false},
       }) {
    EXPECT_EQ(qm::sdk::is_transient_proxy_error(SdkError::server_error(c.status, c.message)),
              c.transient)
        << c.status << " " << c.message;
  }
  using Kind = qm::support::HttpError::Kind;
  auto http = [](Kind k) { return qm::support::HttpError{k, "x", nullptr}; };
  // An HTTP failure wrapped in an SdkError is not transient to this function, even a timeout. The
  // bare HttpError has its own check, which accepts timeouts and failed connects but not body or
  // request failures.
  EXPECT_FALSE(qm::sdk::is_transient_proxy_error(SdkError::middleware(http(Kind::Timeout))));
  EXPECT_FALSE(qm::sdk::is_transient_proxy_error(SdkError(http(Kind::Connect))));
  EXPECT_FALSE(qm::sdk::is_transient_proxy_error(SdkError::client_error("PROXY_ERROR")));
  EXPECT_TRUE(qm::sdk::is_transient_http_error(http(Kind::Timeout)));
  EXPECT_TRUE(qm::sdk::is_transient_http_error(http(Kind::Connect)));
  EXPECT_FALSE(qm::sdk::is_transient_http_error(http(Kind::Body)));
  EXPECT_FALSE(qm::sdk::is_transient_http_error(http(Kind::Request)));
}

TEST(SandboxProxy, TransientTransportFailuresFromRealErrors) {
  // A refused connection counts as a failed connect.
  qm::support::ClientOptions opts;
  auto direct = qm::support::HttpClient::build(opts);
  ASSERT_TRUE(direct);
  // Relies on nothing listening on port 1 of the local machine. The error comes from the real
  // client, so the mapping from a socket failure to an error kind is covered too.
  auto refused = direct->send(qm::support::Request("GET", "http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(qm::sdk::is_transient_http_error(refused.error()));
}

TEST(SandboxProxy, ProcessAddressing) {
  using Pid = ProcessRef::Pid;
  using Name = ProcessRef::Name;
  struct Case {
    ProcessRef ref;
    std::string segment;
  };
  // A pid becomes its decimal digits. In a name, letters, digits and the marks . _ ~ pass through,
  // and the other bytes shown are percent-encoded one by one: the accented letter is two bytes and
  // gives %C3%A9, and a slash gives %2F, so it does not start a new segment.
  for (const auto& c : std::vector<Case>{
           {{Pid{0}}, "0"},
           {{Pid{18446744073709551615ull}}, "18446744073709551615"},
           {{Name{"my proc"}}, "my%20proc"},
           {{Name{"a+b"}}, "a%2Bb"},
           {{Name{"caf\xC3\xA9"}}, "caf%C3%A9"},
           {{Name{"run.v2_~x"}}, "run.v2_~x"},
           {{Name{"a/b"}}, "a%2Fb"},
       }) {
    EXPECT_EQ(qm::sdk::process_path_segment(c.ref), c.segment);
  }

  struct NameCase {
    std::string name;
    std::optional<std::string> error;
  };
  // An all-digit name is refused because its path segment would equal that of a pid: the name 123
  // and the pid 123 both give 123. Only ASCII digits count for this. One or two dots alone are
  // refused, as they have a meaning of their own in paths, while three are an ordinary name.
  for (const auto& c : std::vector<NameCase>{
           {"web", std::nullopt},
           {"12a", std::nullopt},
           {"a-1", std::nullopt},
           {"x", std::nullopt},
           {"...", std::nullopt},
           {"\xD9\xA1\xD9\xA2", std::nullopt},  // digits, but not ASCII ones
           {"", "managed process name must not be empty"},
           {"/", "managed process name must not contain '/'"},
           {"web/1", "managed process name must not contain '/'"},
           {"123",
            "managed process name must not be all digits; numeric strings are reserved for "
            "PID addressing"},
           {".", "managed process name must not be '.' or '..'"},
           {"..", "managed process name must not be '.' or '..'"},
       }) {
    auto r = qm::sdk::validate_managed_process_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is<SdkError::ClientError>());
    EXPECT_EQ(r.error().text(), "Client error: " + *c.error);
  }
}

}  // namespace
