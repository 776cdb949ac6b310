#include "support/net/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/fs/file_body.hpp"
#include "support/net/proxy.hpp"
#include "support/text/ascii.hpp"
#include "unit/http_test_peer.hpp"
#include "unit/scripted_server.hpp"

namespace {

namespace fs = std::filesystem;
using qm::support::ClientOptions;
using qm::support::EnvLookup;
using qm::support::HttpClient;
using qm::support::HttpError;
using qm::support::Request;
using qm::support::Response;
using qm::test::HttpPeer;
using qm::test::ScriptedServer;
using json = nlohmann::json;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

void run(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// One echo server, one TLS server signed by a throw-away CA, one forward proxy.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qm_http_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tls_;
    server_ = tls_ = nullptr;
    fs::remove_all(dir_);
  }

  // Peers start on first use: under CTest every test runs in a process of its own.
  static HttpPeer& server() {
    if (server_ == nullptr) server_ = new HttpPeer(dir_, {"plain"});
    return *server_;
  }
  static HttpPeer& tls() {
    if (tls_ == nullptr) {
      make_ca();
      tls_ = new HttpPeer(dir_, {"tls", p("server.pem"), p("server.key")});
    }
    return *tls_;
  }
  static void make_ca() {
    if (fs::exists(dir_ / "server.pem")) return;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=qm-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        p("ca.key") + " -out " + p("ca.pem"));
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout " +
        p("server.key") + " -out " + p("server.csr"));
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run("openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
        p("ca.key") + " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " +
        p("server.pem"));
    fs::create_directories(dir_ / "plain_dir");
    fs::copy_file(dir_ / "ca.pem", dir_ / "plain_dir" / "test-ca.pem");
    fs::create_directories(dir_ / "hashed_dir");
    fs::copy_file(dir_ / "ca.pem", dir_ / "hashed_dir" / "test-ca.pem");
    run("openssl rehash " + p("hashed_dir"));
    std::ofstream(p("empty.pem")) << "";
  }

  static HttpClient client(ClientOptions opts = {}) {
    // The machine's own variables stay out unless a test hands in its own table.
    using EnvFn = std::optional<std::string> (*)(std::string_view);
    if (auto* fn = opts.env.target<EnvFn>(); fn != nullptr && *fn == qm::support::process_env) {
      opts.env = env_of({});
    }
    // A broken peer fails the test rather than hanging it.
    if (!opts.timeout) opts.timeout = std::chrono::seconds(20);
    auto c = HttpClient::build(std::move(opts));
    if (!c) {
      ADD_FAILURE() << c.error().text();
      std::abort();
    }
    return std::move(*c);
  }
  static json send_json(const HttpClient& c, Request req) {
    auto resp = c.send(std::move(req));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().debug());
    if (!resp) return {};
    auto body = resp->bytes();
    EXPECT_TRUE(body.has_value());
    return json::parse(*body);
  }
  // The headers the server saw, as name/value pairs.
  static std::vector<std::pair<std::string, std::string>> seen_headers(const json& echo) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : echo["headers"]) out.emplace_back(h[0], h[1]);
    return out;
  }
  static std::optional<std::string> seen(const json& echo, std::string_view name) {
    for (const auto& [k, v] : seen_headers(echo)) {
      if (qm::support::ascii::iequals(k, name)) return v;
    }
    return std::nullopt;
  }
  static std::string p(const char* name) { return (dir_ / name).string(); }

  static inline fs::path dir_;
  static inline HttpPeer* server_ = nullptr;
  static inline HttpPeer* tls_ = nullptr;
};

TEST_F(HttpTest, DefaultHeadersComeFirstAndRequestHeadersReplaceThem) {
  ClientOptions opts;
  opts.default_headers = {
      {"Accept", "application/json"}, {"X-Default", "d"}, {"X-Both", "default"}};
  auto c = client(std::move(opts));
  Request req("GET", server().url("/echo"));
  req.headers.append("x-both", "request");
  req.headers.append("X-Empty", "");
  auto echo = send_json(c, std::move(req));
  EXPECT_EQ(seen(echo, "Accept"), "application/json");
  EXPECT_EQ(seen(echo, "X-Default"), "d");
  EXPECT_EQ(seen(echo, "X-Both"), "request");
  EXPECT_EQ(seen(echo, "X-Empty"), "");
  int both = 0;
  for (const auto& [k, v] : seen_headers(echo)) both += qm::support::ascii::iequals(k, "x-both");
  EXPECT_EQ(both, 1);
  // curl's own additions stay out: no user agent, no form type, no Expect.
  EXPECT_FALSE(seen(echo, "User-Agent"));
  EXPECT_FALSE(seen(echo, "Content-Type"));
  EXPECT_FALSE(seen(echo, "Expect"));
}

TEST_F(HttpTest, MethodsAndMemoryBodies) {
  auto c = client();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    Request req(method, server().url("/echo?x=1"));
    if (std::string(method) != "GET") {
      req.body = std::string("{\"a\":1}");
      req.headers.set("Content-Type", "application/json");
    }
    auto echo = send_json(c, std::move(req));
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(echo["path"], "/echo?x=1");
    if (std::string(method) != "GET") {
      EXPECT_EQ(echo["body"], "{\"a\":1}") << method;
      EXPECT_EQ(seen(echo, "Content-Length"), "7");
      EXPECT_EQ(seen(echo, "Content-Type"), "application/json");
    }
  }
  // A POST without a body says so with a zero length.
  auto echo = send_json(c, Request("POST", server().url("/echo")));
  EXPECT_EQ(seen(echo, "Content-Length"), "0");
  auto head = c.send(Request("HEAD", server().url("/echo")));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 200);
}

TEST_F(HttpTest, FileUploadBodyIsStreamedWithContentLength) {
  auto path = dir_ / "upload.bin";
  std::string data;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) data += static_cast<char>(i * 7 + i / 251);
  std::ofstream(path, std::ios::binary) << data;
  auto c = client();
  Request req("PUT", server().url("/upload"));
  std::vector<std::uint64_t> progress;
  auto body =
      qm::support::file_upload_body(path, [&](std::uint64_t sent) { progress.push_back(sent); });
  ASSERT_TRUE(body);
  req.body = std::move(*body);
  auto echo = send_json(c, std::move(req));
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(seen(echo, "Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(seen(echo, "Transfer-Encoding"));
  EXPECT_EQ(echo["body_len"], data.size());
  // Same digest as the server computed over what arrived.
  auto check = send_json(c, [&] {
    Request r("POST", server().url("/upload"));
    r.body = data;
    return r;
  }());
  EXPECT_EQ(echo["body_sha256"], check["body_sha256"]);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), data.size());
}

// A file that shrinks while it is sent fails the request, naming the file, instead of
// sending a short body.
TEST_F(HttpTest, FileUploadBodyThatShrinksFailsTheRequest) {
  auto path = dir_ / "shrinking.bin";
  std::ofstream(path, std::ios::binary) << std::string(100, 'a');
  auto body = qm::support::file_upload_body(path);
  ASSERT_TRUE(body);
  std::filesystem::resize_file(path, 0);
  Request req("PUT", server().url("/upload"));
  req.body = std::move(*body);
  auto c = client();
  auto r = c.send(std::move(req));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->text, path.string() + ": file shrank while it was uploaded");
}

TEST_F(HttpTest, StreamBodyWithoutLengthIsChunked) {
  auto c = client();
  int calls = 0;
  Request req("POST", server().url("/echo"));
  req.body = qm::support::StreamBody{
      [&](char* buf, std::size_t cap) -> std::expected<std::size_t, qm::support::IoError> {
        if (calls == 3) return 0;
        std::string piece = "piece" + std::to_string(calls++) + ";";
        std::size_t n = std::min(cap, piece.size());
        std::memcpy(buf, piece.data(), n);
        return n;
      },
      std::nullopt};
  auto echo = send_json(c, std::move(req));
  EXPECT_EQ(seen(echo, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(echo["body"], "piece0;piece1;piece2;");
}

TEST_F(HttpTest, FailingStreamBodyFailsTheRequestWithItsCause) {
  auto c = client();
  Request req("POST", server().url("/echo"));
  req.body = qm::support::StreamBody{
      [](char*, std::size_t) -> std::expected<std::size_t, qm::support::IoError> {
        return std::unexpected(qm::support::IoError::from_errno(EIO));
      },
      std::nullopt};
  auto r = c.send(std::move(req));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().cause);
  EXPECT_NE(r.error().cause->text.find("os error 5"), std::string::npos) << r.error().cause->text;
}

TEST_F(HttpTest, MultipartUpload) {
  auto file = dir_ / "doc.txt";
  std::ofstream(file) << "file contents";
  auto c = client();
  Request req("POST", server().url("/echo"));
  req.body = qm::support::MultipartBody{{
      {"field", std::string("value"), std::nullopt, std::nullopt},
      {"file", file, std::nullopt, std::string("text/plain")},
      {"blob", std::string("\x01\x02"), std::string("b.bin"),
       std::string("application/octet-stream")},
  }};
  auto echo = send_json(c, std::move(req));
  ASSERT_TRUE(seen(echo, "Content-Type")->starts_with("multipart/form-data; boundary="));
  auto parts = echo["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "field");
  EXPECT_EQ(parts[0]["data"], "value");
  EXPECT_TRUE(parts[0]["filename"].is_null());
  EXPECT_EQ(parts[1]["name"], "file");
  EXPECT_EQ(parts[1]["filename"], "doc.txt");
  EXPECT_EQ(parts[1]["type"], "text/plain");
  EXPECT_EQ(parts[1]["data"], "file contents");
  EXPECT_EQ(parts[2]["filename"], "b.bin");
  EXPECT_EQ(parts[2]["data"], "\x01\x02");
}

TEST_F(HttpTest, StatusesAreNotErrorsAndHeadersAreKept) {
  auto c = client();
  for (int status : {201, 204, 404, 500, 503}) {
    auto r = c.send(Request("GET", server().url("/status/" + std::to_string(status))));
    ASSERT_TRUE(r) << status << ": " << r.error().debug();
    EXPECT_EQ(r->status(), status);
    EXPECT_EQ(*r->text(), status == 204 ? "" : "status body");
  }
  auto r = c.send(Request("GET", server().url("/headers")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("x-multi"), "one");
  EXPECT_EQ(r->header("X-LOWER"), "v");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  int multi = 0;
  for (const auto& h : r->headers()) multi += h.name == "X-Multi";
  EXPECT_EQ(multi, 2);
}

TEST_F(HttpTest, ResponseBodyStreamsBeforeTheResponseEnds) {
  auto c = client();
  auto r = c.send(Request("GET", server().url("/sse")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
  // The server holds the second event back until it is released, so the first piece can
  // only have arrived while the response is still open.
  auto first = r->read_chunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "data: first\n\n");
  ASSERT_TRUE(c.send(Request("GET", server().url("/release"))));
  std::string rest;
  ASSERT_TRUE(r->read_each([&](std::string_view piece) {
    rest += piece;
    return true;
  }));
  EXPECT_EQ(rest, "data: second\n\n");
}

TEST_F(HttpTest, LargeDownloadThroughCallback) {
  auto c = client();
  const std::size_t n = 20 * 1024 * 1024 + 3;
  auto r = c.send(Request("GET", server().url("/big?n=" + std::to_string(n))));
  ASSERT_TRUE(r);
  std::size_t total = 0, largest = 0;
  ASSERT_TRUE(r->read_each([&](std::string_view piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
    return true;
  }));
  EXPECT_EQ(total, n);
  EXPECT_LT(largest, 4u * 1024 * 1024);  // pieces, not the whole body
}

TEST_F(HttpTest, LargeReceiveBufferAndEarlyStop) {
  auto c = client();
  const std::size_t n = 3 * 1024 * 1024 + 5;
  Request request("GET", server().url("/big?n=" + std::to_string(n)));
  request.receive_buffer = 256 * 1024;
  auto r = c.send(request);
  ASSERT_TRUE(r);
  std::size_t total = 0;
  ASSERT_TRUE(r->read_each([&](std::string_view piece) {
    total += piece.size();
    return true;
  }));
  EXPECT_EQ(total, n);

  // A sink that stops is not called again, and stopping is not a failure.
  auto stopped = c.send(Request("GET", server().url("/big?n=" + std::to_string(n))));
  ASSERT_TRUE(stopped);
  int calls = 0;
  ASSERT_TRUE(stopped->read_each([&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

// A body read whole stops at its limit with an error that names it, however long the
// server goes on.
TEST_F(HttpTest, WholeBodyIsCapped) {
  auto c = client();
  // 128 MiB from the Python peer can take longer than the suite's usual time-out on a busy
  // machine with a sanitized build; the cap, not the clock, must end this read.
  Request request("GET", server().url("/endless"));
  request.timeout = std::chrono::minutes(5);
  auto endless = c.send(request);
  ASSERT_TRUE(endless);
  auto body = endless->bytes();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpError::Kind::Body);
  EXPECT_NE(body.error().text().find("128 MiB"), std::string::npos) << body.error().text();
}

// An error body shows its first 64 KiB, cut before a character that straddles the cut,
// then how many bytes were left out.
TEST_F(HttpTest, ErrorBodyShowsItsStart) {
  auto c = client();
  const std::string shown(qm::support::kErrorBodyShown, 'x');
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"n=5&tail=%C3%A9", "xxxxx\u00e9"},
      {"n=65536", shown},
      {"n=65537", shown + " \u2026 (1 more bytes)"},
      // "é" (two bytes) starts at the last shown byte: it is left out whole.
      {"n=65535&tail=%C3%A9yy", shown.substr(1) + " \u2026 (4 more bytes)"},
      // "€" (three bytes) ends exactly at the cut: it stays.
      {"n=65533&tail=%E2%82%AC!", shown.substr(3) + "\u20ac \u2026 (1 more bytes)"},
      {"n=1048576&status=500", shown + " \u2026 (983040 more bytes)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto r = c.send(Request("GET", server().url("/big?" + k.query)));
    ASSERT_TRUE(r);
    auto text = r->error_text();
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, k.expected);
  }

  // A body that never ends is counted only up to the whole-body limit.
  auto endless = c.send(Request("GET", server().url("/endless?status=500")));
  ASSERT_TRUE(endless);
  auto text = endless->error_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 8), std::string(8, ' '));
  EXPECT_NE(text->find(" \u2026 (more than "), std::string::npos);
  EXPECT_LE(text->size(), qm::support::kErrorBodyShown + 64);
}

// On a terminal the shown body keeps to its line of the report: line breaks and controls
// escaped, the count of the rest left as it is. Elsewhere the body is kept whole.
TEST(ErrorBodyText, EscapesLineBreaksOnlyForATerminal) {
  using qm::support::error_body_text;
  using qm::support::shown_error_body;
  const std::string body = "refused\nSandbox web terminated\t\x1b[2J\u2028.";
  EXPECT_EQ(error_body_text(body, false), body);
  EXPECT_EQ(error_body_text(body, true), "refused\\x0aSandbox web terminated\\x09\\x1b[2J\\u2028.");
  EXPECT_EQ(shown_error_body(body, body.size(), false, false), body);
  EXPECT_EQ(shown_error_body(body, body.size(), false, true), error_body_text(body, true));
  const std::string big = std::string(qm::support::kErrorBodyShown - 1, 'x') + "\n\n";
  EXPECT_EQ(shown_error_body(big, big.size(), false, true),
            std::string(qm::support::kErrorBodyShown - 1, 'x') + "\\x0a \u2026 (1 more bytes)");
  EXPECT_EQ(shown_error_body(big, big.size(), true, false),
            big.substr(0, big.size() - 1) + " \u2026 (more than 1 more bytes)");
}

TEST_F(HttpTest, ErrorKinds) {
  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int closed_port = ntohs(addr.sin_port);
  close(s);

  auto c = client();
  auto refused = c.send(Request(
      "GET", "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port) + "/x?token=sekrit"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect);
  EXPECT_TRUE(refused.error().is_connect());
  for (const auto& text : {refused.error().text(), refused.error().debug()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  }
  EXPECT_EQ(refused.error().text(), "error sending request for url (http://127.0.0.1:" +
                                        std::to_string(closed_port) + "/x)");

  {
    // A server that reads the request and never answers: the time-out is certain.
    ScriptedServer silent([](ScriptedServer& s, int fd) {
      (void)s.readable(fd);  // until the client hangs up, or the test lets go
    });
    ClientOptions opts;
    opts.unix_socket = silent.socket();
    auto to_silent = client(std::move(opts));
    Request slow_head("GET", "http://localhost/hang-head");
    slow_head.timeout = std::chrono::milliseconds(300);
    auto timed_out = to_silent.send(std::move(slow_head));
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is_timeout());
    silent.finish();
    // It was the head that was waited for: the request had come whole.
    EXPECT_TRUE(silent.request().starts_with("GET /hang-head HTTP/1.1\r\n")) << silent.request();
  }

  // The limit covers the whole exchange: a body that stops coming ends in a time-out of its
  // own. The server sends the head and the start of the body as soon as it has read the
  // request, but a busy machine may take longer than a short limit to bring the head to the
  // client, which then fails in the head: the limit grows until the head came within it, and
  // only a time-out in the body counts.
  bool body_timed_out = false;
  for (const auto limit : {std::chrono::milliseconds(300), std::chrono::milliseconds(3000),
                           std::chrono::milliseconds(30000)}) {
    SCOPED_TRACE(limit.count());
    ScriptedServer hang([](ScriptedServer& s, int fd) {
      if (ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"))
        (void)s.readable(fd);  // until the client hangs up, or the test lets go
    });
    ClientOptions opts;
    opts.unix_socket = hang.socket();
    opts.timeout = limit;
    auto c2 = client(std::move(opts));
    auto slow_body = c2.send(Request("GET", "http://localhost/hang"));
    if (!slow_body && slow_body.error().is_timeout()) continue;
    ASSERT_TRUE(slow_body) << slow_body.error().debug();
    auto body = slow_body->bytes();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_timeout());
    EXPECT_EQ(body.error().text(), "error reading a body from connection");
    hang.finish();
    EXPECT_TRUE(hang.request().starts_with("GET /hang HTTP/1.1\r\n")) << hang.request();
    body_timed_out = true;
    break;
  }
  EXPECT_TRUE(body_timed_out) << "the head never came within the limit";

  auto dropped = c.send(Request("GET", server().url("/drop")));
  ASSERT_TRUE(dropped);
  auto partial = dropped->bytes();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, HttpError::Kind::Body);
  ASSERT_TRUE(partial.error().cause);

  auto bad_url = c.send(Request("GET", "not a url"));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind, HttpError::Kind::Builder);
}

TEST_F(HttpTest, InvalidHeadersAreRefusedBeforeSending) {
  auto c = client();
  for (const char* value : {"a\nb", "a\rb", "nul\x01", "del\x7f"}) {
    Request req("GET", server().url("/echo"));
    req.headers.append("X-Bad", value);
    auto r = c.send(std::move(req));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Builder);
    EXPECT_EQ(r.error().cause->text, "failed to parse header value");
  }
  Request tab("GET", server().url("/echo"));
  tab.headers.append("X-Tab", "a\tb");
  EXPECT_EQ(seen(send_json(c, std::move(tab)), "X-Tab"), "a\tb");

  ClientOptions opts;
  opts.default_headers = {{"Authorization", "Bearer a\nb"}};
  opts.env = env_of({});
  auto built = HttpClient::build(std::move(opts));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text().find("Bearer"), std::string::npos);
}

TEST_F(HttpTest, RedirectsKeepAuthorizationOnlyForTheSameHost) {
  ClientOptions opts;
  opts.default_headers = {{"Authorization", "Bearer secret-token"}};
  auto c = client(std::move(opts));
  HttpPeer other(dir_, {"plain"});
  struct Case {
    std::string target;
    bool keeps;
  };
  std::vector<Case> cases = {
      {server().url("/echo"), true},
      {server().url("/echo", "localhost"), false},  // another host name
      {other.url("/echo"), false},                  // another port
  };
  for (int code : {301, 302, 307, 308}) {
    for (const auto& cs : cases) {
      auto echo = send_json(
          c, Request("GET",
                     server().url("/redirect?code=" + std::to_string(code) + "&to=" + cs.target)));
      EXPECT_EQ(echo["path"], "/echo");
      EXPECT_EQ(seen(echo, "Authorization").has_value(), cs.keeps) << code << " " << cs.target;
    }
  }
  // A 307 keeps the method and body.
  Request post("POST", server().url("/redirect?code=307&to=" + server().url("/echo")));
  post.body = std::string("payload");
  auto echo = send_json(c, std::move(post));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "payload");

  // Other methods are not followed: curl would repeat them without their body.
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    for (int code : {301, 302, 303, 307}) {
      Request req(method, server().url("/redirect?code=" + std::to_string(code) +
                                       "&to=" + server().url("/status/200")));
      req.body = std::string("payload");
      auto r = c.send(std::move(req));
      ASSERT_TRUE(r) << method << " " << code;
      EXPECT_EQ(r->status(), code) << method;
      EXPECT_EQ(r->header("Location"), server().url("/status/200"));
    }
  }

  ClientOptions no_follow;
  no_follow.follow_redirects = false;
  auto c2 = client(std::move(no_follow));
  auto r = c2.send(Request("GET", server().url("/redirect?to=/echo")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(r->header("Location"), "/echo");
}

TEST_F(HttpTest, UnixSocketTransport) {
  auto sock = dir_ / "engine.sock";
  HttpPeer engine(dir_, {"unix", sock.string()});
  ClientOptions opts;
  opts.unix_socket = sock;
  // A proxy in the environment must not be used for the socket, and trust roots that
  // cannot load do not matter to it.
  opts.env = env_of({{"HTTP_PROXY", "http://127.0.0.1:1"}, {"SSL_CERT_FILE", "/nonexistent"}});
  auto c = client(std::move(opts));
  auto echo = send_json(c, Request("GET", "http://localhost/v1.43/info"));
  EXPECT_EQ(echo["path"], "/v1.43/info");
  EXPECT_EQ(seen(echo, "Host"), "localhost");
}

// A path goes out as it was built, dot segments included: curl would drop "." and climb at
// "..", so that another resource than the one asked for would be sent the request.
TEST_F(HttpTest, PathGoesOutAsBuilt) {
  const std::vector<std::string> paths = {"/echo/a/../b", "/echo/./c",   "/echo/d/.",
                                          "/echo/e/..",   "/echo/../..", "/echo/f/./../g?h=/../i"};
  auto c = client();
  for (const auto& path : paths) {
    EXPECT_EQ(send_json(c, Request("GET", server().url(path)))["path"], path);
  }
  auto sock = dir_ / "as_built.sock";
  HttpPeer engine(dir_, {"unix", sock.string()});
  ClientOptions over_socket;
  over_socket.unix_socket = sock;
  auto s = client(std::move(over_socket));
  for (const auto& path : paths) {
    EXPECT_EQ(send_json(s, Request("GET", "http://localhost" + path))["path"], path);
  }
  // Through a proxy the whole URL is the request target.
  auto log = dir_ / "as_built_proxy.log";
  HttpPeer proxy(dir_, {"proxy", log.string()});
  ClientOptions proxied;
  proxied.env = env_of({{"HTTP_PROXY", proxy.url("")}});
  auto pc = client(std::move(proxied));
  for (const auto& path : paths) {
    EXPECT_EQ(send_json(pc, Request("GET", server().url(path)))["proxied"],
              "GET " + server().url(path) + " HTTP/1.1");
  }
}

// --- Trust roots ---------------------------------------------------------------------------

TEST_F(HttpTest, TrustRootsFromTheEnvironment) {
  tls();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  std::vector<Case> cases = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", p("ca.pem")}}},
      {"SSL_CERT_DIR hashed", {{"SSL_CERT_DIR", p("hashed_dir")}}},
      {"SSL_CERT_DIR plain files", {{"SSL_CERT_DIR", p("plain_dir")}}},
      {"SSL_CERT_DIR list", {{"SSL_CERT_DIR", "/nonexistent:" + p("plain_dir")}}},
      {"both", {{"SSL_CERT_FILE", p("empty.pem")}, {"SSL_CERT_DIR", p("hashed_dir")}}},
  };
  for (const auto& cs : cases) {
    ClientOptions opts;
    opts.env = env_of(cs.env);
    auto c = client(std::move(opts));
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto echo = send_json(c, Request("GET", tls().url("/echo", host, "https")));
      EXPECT_EQ(echo["path"], "/echo") << cs.name;
      // Only HTTP/1.1 is offered: a server preferring h2 still picks http/1.1.
      EXPECT_EQ(echo["alpn"], "http/1.1") << cs.name;
    }
  }
}

TEST_F(HttpTest, UnknownCaIsAConnectFailure) {
  // The system roots do not know the throw-away CA.
  auto c = client();
  auto r = c.send(Request("GET", tls().url("/echo", "localhost", "https")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Connect);
}

TEST_F(HttpTest, NoCertificatesLoaded) {
  // Roots are read only for TLS: plain HTTP works whatever the variables name, and a TLS
  // exchange fails with an error that names what gave no certificate, without reading a
  // device or waiting on a FIFO.
  tls();
  const std::string fifo = p("roots.fifo");
  ::mkfifo(fifo.c_str(), 0600);
  const std::string large = p("large.pem");
  {
    // Sparse: past the size read as a bundle without taking the disk space.
    std::ofstream out(large);
    out.seekp((32 << 20) + 1);
    out << '\n';
  }
  std::ofstream(p("broken.pem")) << "-----BEGIN CERTIFICATE-----\nnot base64\n"
                                    "-----END CERTIFICATE-----\n";
  // A good certificate followed by one cut short: the file is refused whole, as OpenSSL's own
  // lookup refuses it, and the error says why rather than that there is no certificate.
  {
    std::ifstream ca(p("ca.pem"));
    std::ofstream(p("cut.pem")) << ca.rdbuf() << "-----BEGIN CERTIFICATE-----\nMIIB\n";
  }
  run("openssl x509 -in " + p("ca.pem") + " -outform DER -out " + p("ca.der"));
  const std::string no_dir = p("no-such-dir");
  const std::string prefix = "No CA certificates were loaded from ";
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  for (const auto& cs : std::vector<Case>{
           {{{"SSL_CERT_FILE", p("empty.pem")}},
            "SSL_CERT_FILE " + p("empty.pem") + " (no PEM certificate in it)"},
           {{{"SSL_CERT_FILE", p("broken.pem")}},
            "SSL_CERT_FILE " + p("broken.pem") + " (a PEM block in it does not decode)"},
           {{{"SSL_CERT_FILE", p("cut.pem")}},
            "SSL_CERT_FILE " + p("cut.pem") + " (a PEM block in it does not decode)"},
           {{{"SSL_CERT_FILE", p("ca.der")}},
            "SSL_CERT_FILE " + p("ca.der") + " (no PEM certificate in it)"},
           {{{"SSL_CERT_FILE", p("missing.pem")}},
            "SSL_CERT_FILE " + p("missing.pem") + " (No such file or directory (os error 2))"},
           {{{"SSL_CERT_FILE", "/dev/zero"}},
            "SSL_CERT_FILE /dev/zero (not a regular file: a device)"},
           {{{"SSL_CERT_FILE", fifo}},
            "SSL_CERT_FILE " + fifo + " (not a regular file: a named pipe (FIFO))"},
           {{{"SSL_CERT_FILE", large}}, "SSL_CERT_FILE " + large + " (larger than 32 MiB)"},
           {{{"SSL_CERT_DIR", no_dir}}, "SSL_CERT_DIR " + no_dir},
           {{{"SSL_CERT_FILE", "/dev/zero"}, {"SSL_CERT_DIR", no_dir}},
            "SSL_CERT_FILE /dev/zero (not a regular file: a device) or SSL_CERT_DIR " + no_dir},
       }) {
    ClientOptions opts;
    opts.env = env_of(cs.env);
    auto c = client(std::move(opts));
    EXPECT_EQ(send_json(c, Request("GET", server().url("/echo")))["path"], "/echo") << cs.message;
    auto r = c.send(Request("GET", tls().url("/echo", "localhost", "https")));
    ASSERT_FALSE(r) << cs.message;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Builder);
    EXPECT_EQ(r.error().text(), prefix + cs.message);
  }
}

TEST_F(HttpTest, BadRootFileBesideGoodOnesIsSkipped) {
  tls();
  ClientOptions opts;
  opts.env = env_of({{"SSL_CERT_FILE", "/dev/zero"}, {"SSL_CERT_DIR", p("plain_dir")}});
  auto c = client(std::move(opts));
  EXPECT_EQ(send_json(c, Request("GET", tls().url("/echo", "localhost", "https")))["path"],
            "/echo");
}

// --- Proxies -------------------------------------------------------------------------------

TEST_F(HttpTest, ProxiesFromTheEnvironment) {
  tls();
  auto log = dir_ / "proxy.log";
  HttpPeer proxy(dir_, {"proxy", log.string()});
  auto proxy_url = proxy.url("");
  auto read_log = [&] {
    std::vector<json> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    fs::remove(log);
    return lines;
  };

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool proxied;
  };
  std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, true},
      {"http_proxy", {{"http_proxy", proxy_url}}, true},
      {"upper before lower",
       {{"HTTP_PROXY", proxy_url}, {"http_proxy", "http://127.0.0.1:1"}},
       true},
      {"upper before lower, direct",
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"http_proxy", proxy_url}, {"NO_PROXY", "127.0.0.1"}},
       false},
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, true},
      {"scheme-less", {{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}, true},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", "http://127.0.0.1:1"}}, false},
      {"NO_PROXY",
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "example.org, 127.0.0.0/8"}},
       false},
      {"no_proxy lower", {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", "127.0.0.1"}}, false},
  };
  for (const auto& cs : cases) {
    ClientOptions opts;
    opts.env = env_of(cs.env);
    auto c = client(std::move(opts));
    auto echo = send_json(c, Request("GET", server().url("/echo")));
    auto lines = read_log();
    if (cs.proxied) {
      EXPECT_EQ(echo["proxied"], "GET " + server().url("/echo") + " HTTP/1.1") << cs.name;
      EXPECT_EQ(lines.size(), 1u) << cs.name;
    } else {
      EXPECT_EQ(echo["path"], "/echo") << cs.name;
      EXPECT_TRUE(lines.empty()) << cs.name;
    }
  }

  // curl must not read the process environment behind our back.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  {
    auto c = client();
    auto echo = send_json(c, Request("GET", server().url("/echo")));
    EXPECT_EQ(echo["path"], "/echo");
  }
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");

  // HTTPS through the proxy is tunnelled; the tunnel request carries no Authorization.
  ClientOptions opts;
  opts.env = env_of({{"HTTPS_PROXY", proxy_url}, {"SSL_CERT_FILE", p("ca.pem")}});
  opts.default_headers = {{"Authorization", "Bearer secret-token"}};
  auto c = client(std::move(opts));
  auto echo = send_json(c, Request("GET", tls().url("/echo", "localhost", "https")));
  EXPECT_EQ(seen(echo, "Authorization"), "Bearer secret-token");
  auto lines = read_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["line"], "CONNECT localhost:" + std::to_string(tls().port()) + " HTTP/1.1");
  for (const auto& h : lines[0]["headers"]) EXPECT_NE(h[0], "Authorization");
}

TEST(ProxyRule, ProxyForUrl) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {{}, "http://a.example/", std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://a.example/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://a.example/", std::nullopt},
      {{{"HTTPS_PROXY", "http://s:2"}, {"https_proxy", "http://t:3"}},
       "https://a.example/",
       "http://s:2"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://t:3"}}, "https://a.example/", "http://t:3"},
      {{{"ALL_PROXY", "socks5://q:4"}, {"HTTP_PROXY", "http://p:1"}},
       "http://a.example/",
       "http://p:1"},
      {{{"ALL_PROXY", "socks5://q:4"}, {"HTTP_PROXY", "http://p:1"}},
       "https://a.example/",
       "socks5://q:4"},
      {{{"all_proxy", "q:4"}}, "https://a.example/", "http://q:4"},
      // In a CGI environment HTTP_PROXY may come from a request header.
      {{{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}},
       "http://a.example/",
       std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://a.example/", std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example"}}, "http://a.example/", std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}}, "http://a.example/", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "x, .EXAMPLE"}},
       "http://a.example/",
       std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "example"}},
       "http://a.example/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.1.2.3:8080/",
       std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "::1"}}, "http://[::1]:80/", std::nullopt},
      // A trailing dot on an entry or on the host changes nothing.
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "localhost."}},
       "http://localhost/",
       std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "localhost"}},
       "http://localhost./",
       std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example."}}, "http://a.example/", std::nullopt},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "localhost."}},
       "http://other.host/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "not a url", std::nullopt},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(qm::support::proxy_for_url(cs.url, env_of(cs.env)), cs.want) << cs.url;
  }
}

}  // namespace
