/*
 * Checks how a URL becomes a WebSocket upgrade request, and which socket errors count as a
 * disconnect. No connection is opened: the tests inspect the request or error that
 * `build_ws_request` returns, then change its headers or compare its keys.
 */
#include "support/net/websocket.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using qm::support::build_ws_request;
using qm::support::WsError;

TEST(WsRequest, BuiltFromTheUrl) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  };
  // The scheme's default port (80 or 443) is left out of the Host header, even when the URL spells
  // it out; others stay. Host names come out in lower case, an empty path becomes "/", and IPv6
  // brackets are dropped from `host` but kept in the header.
  const Case cases[] = {
      {"ws://127.0.0.1:9443/api/v1/pty/s1/ws?token=abc", false, "127.0.0.1", 9443,
       "/api/v1/pty/s1/ws?token=abc", "127.0.0.1:9443"},
      {"wss://sandbox.example.com/api/v1/tunnels/tcp?port=80", true, "sandbox.example.com", 443,
       "/api/v1/tunnels/tcp?port=80", "sandbox.example.com"},
      {"ws://Example.COM:80", false, "example.com", 80, "/", "example.com"},
      {"wss://[::1]:8443/x", true, "::1", 8443, "/x", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = build_ws_request(c.url);
    ASSERT_TRUE(req.has_value()) << req.error().message;
    EXPECT_EQ(req->tls, c.tls);
    EXPECT_EQ(req->host, c.host);
    EXPECT_EQ(req->port, c.port);
    EXPECT_EQ(req->target, c.target);
    EXPECT_EQ(req->headers.get("host"), c.host_header);
    EXPECT_EQ(req->headers.get("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(req->headers.get("Upgrade"), "websocket");
    EXPECT_EQ(req->headers.get("Connection"), "Upgrade");
    // The key is 16 bytes in base64: six groups of four characters, padding included.
    EXPECT_EQ(req->headers.get("Sec-WebSocket-Key")->size(), 24u);
  }
}

TEST(WsRequest, FreshKeyEveryTime) {
  std::set<std::string> keys;
  // The set drops duplicates, so one repeated key would leave fewer than 20.
  for (int i = 0; i < 20; ++i) keys.insert(build_ws_request("ws://h/")->key());
  EXPECT_EQ(keys.size(), 20u);
}

TEST(WsRequest, ExtraHeadersReplaceSameNamedOnes) {
  auto req = build_ws_request("ws://127.0.0.1:9443/p?token=t");
  ASSERT_TRUE(req);
  req->set_header("host", "box1.local");
  req->set_header("x-pty-token", "t");
  // The replaced header keeps the front place, while a new name goes to the end.
  EXPECT_EQ(req->headers.items().front().name, "host");
  EXPECT_EQ(req->headers.get("Host"), "box1.local");
  // Counted by hand, as a lookup by name would not reveal a second entry.
  int hosts = 0;
  for (const auto& h : req->headers)
    if (h.name == "host" || h.name == "Host") ++hosts;
  EXPECT_EQ(hosts, 1);
  EXPECT_EQ(req->headers.items().back().name, "x-pty-token");
}

// The query may hold a token: no error text shows it.
TEST(WsRequest, FailuresNeverShowTheQuery) {
  // A space, an empty host, a missing scheme and a line break must each be refused as a URL error.
  for (const char* url : {"ws://h/p?token=sec ret", "ws://:8080/p?token=secret",
                          "not a url?token=secret", "ws://h/p?token=secret\n"}) {
    SCOPED_TRACE(url);
    auto req = build_ws_request(url);
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().kind, WsError::Kind::Url);
    EXPECT_EQ(req.error().message.find("secret"), std::string::npos) << req.error().message;
  }
}

TEST(WsErrors, DisconnectKinds) {
  // A connection that is gone is a disconnect; a refusal, a timeout or a lack of permission is
  // not.
  for (int e : {ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE})
    EXPECT_TRUE(qm::support::is_disconnect_error(std::error_code(e, std::system_category())));
  for (int e : {ECONNREFUSED, ETIMEDOUT, EACCES})
    EXPECT_FALSE(qm::support::is_disconnect_error(std::error_code(e, std::system_category())));
}

}  // namespace
