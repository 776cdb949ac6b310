#pragma once

// A small WebSocket client (RFC 6455) on the async runtime: ws and wss connections, the
// upgrade handshake, and messages in both directions. Unlike stock streams, closing is
// split: `send_close` only writes the Close frame, and `receive` goes on returning the
// peer's messages until the peer's own Close, so nothing sent after our Close is lost.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/async.hpp"
#include "support/error.hpp"
#include "support/net/http.hpp"
#include "support/net/websocket_frame.hpp"

namespace qm::support {

struct WsError {
  enum class Kind {
    Url,               // the URL cannot become a request
    Io,                // a socket error (connect, read, write), with `io`
    Tls,               // the TLS set-up or handshake failed
    Handshake,         // the server answered the upgrade with another HTTP status, or a bad reply
    Protocol,          // the peer broke the framing rules
    ConnectionClosed,  // the closing handshake is complete; nothing more can be read
    AlreadyClosed,     // use of a connection after our Close was sent
    ResetWithoutClosingHandshake,  // the stream ended without a Close
    Proxy,                         // the HTTP proxy refused the tunnel or broke its protocol
  };
  Kind kind = Kind::Io;
  std::string message;
  std::error_code io;       // Kind::Io
  int http_status = 0;      // Kind::Handshake with a status
  std::string http_reason;  // as the server wrote it

  std::string text() const { return message; }
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return nullptr; }
};

// Connection reset, aborted, not connected, broken pipe and an unexpected end of the stream.
bool is_disconnect_error(std::error_code code);

// An upgrade request: where to connect and what to send.
struct WsRequest {
  bool tls = false;    // wss
  std::string scheme;  // as in the URL
  std::string host;    // to connect to (an IPv6 address without brackets)
  std::uint16_t port = 0;
  std::string target;             // path and query
  std::string url_without_query;  // for messages: the query may hold a credential
  Headers headers;                // Host, then the handshake headers, then the caller's

  // Sets a header, replacing every header of that name (names ignore case).
  void set_header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
  }
  const std::string& key() const { return key_; }

 private:
  friend std::expected<WsRequest, WsError> build_ws_request(std::string_view url);
  std::string key_;
};

// Builds the upgrade request of a ws or wss URL: Host from the URL's host and port,
// Connection, Upgrade, version 13 and a fresh random key. Any other scheme is refused when
// connecting. A URL without a host, or with a character that a URL cannot hold, fails.
[[nodiscard]] std::expected<WsRequest, WsError> build_ws_request(std::string_view url);

class WsConnection {
 public:
  struct Options {
    // Answer a Ping with a Pong at once. Off, the Ping is only handed to the reader, which
    // answers it itself.
    bool auto_pong = true;
    // Answer the peer's Close inside `receive`. Off, `receive` only hands the Close on and the
    // owner answers it (`send_close`), so a reader never waits for a stalled writer.
    bool echo_close = true;
    std::size_t max_message = 64u << 20;
    // An HTTP proxy URL ("http://[user:password@]host[:port]"): the connection is tunnelled
    // through it with CONNECT, and the credentials go to the proxy only.
    std::optional<std::string> proxy;
  };

  // Connects (TCP, then TLS for wss with the process's trust roots, server name
  // indication and host-name verification) and performs the upgrade.
  static async::Awaitable<std::expected<std::shared_ptr<WsConnection>, WsError>> connect(
      WsRequest request, Options options);
  static async::Awaitable<std::expected<std::shared_ptr<WsConnection>, WsError>> connect(
      WsRequest request) {
    return connect(std::move(request), Options{});
  }
  ~WsConnection();

  // The next message. Pings come back too (answered already when `auto_pong`). The peer's
  // Close comes back as a Close message (answered when we had not sent ours and
  // `echo_close`); after it, `ConnectionClosed`. One reader at a time.
  async::Awaitable<std::expected<WsMessage, WsError>> receive();
  // Sends one message; writers are served one after the other. After our Close only a Pong
  // may follow (a Ping is answered until the peer's Close); anything else: `AlreadyClosed`.
  async::Awaitable<std::expected<void, WsError>> send(WsMessage message);
  // Writes the Close frame (without a code: an empty payload); reading goes on.
  async::Awaitable<std::expected<void, WsError>> send_close(std::optional<std::uint16_t> code = {},
                                                            std::string reason = {});
  // Sends Close unless it was sent already.
  async::Awaitable<std::expected<void, WsError>> close();
  // Closes the socket at once: reads and writes under way end with an error. For a peer
  // that stopped reading, whose writes would otherwise wait forever.
  void abort();

  bool close_sent() const;
  bool close_received() const;

 private:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::support
