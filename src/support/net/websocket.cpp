/*
 * Opens a WebSocket connection and carries messages over it. `build_ws_request` turns a URL into a
 * request; `connect` then goes through proxy tunnel, TLS and upgrade in that order, each step
 * speaking over what the one before set up. After that `receive` takes messages from the decoder
 * and reads the stream only when the decoder has none, while `send` and the replies made inside
 * `receive` share `write_frame`, which admits one writer at a time. Both directions meet in the
 * `close_sent` and `close_received` flags, which decide what may still be written and when the
 * socket is shut.
 */
#include "support/net/websocket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "support/crypto.hpp"
#include "support/net/proxy.hpp"
#include "support/net/trust_roots.hpp"
#include "support/net/url.hpp"
#include "support/text/ascii.hpp"

namespace qm::support {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::Awaitable;
using async::use_tuple;

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxResponseHead = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

using ascii::iequals;
using ascii::lower;

std::error_code to_std(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return std::make_error_code(std::errc::connection_reset);
  if (ec.category() == boost::system::system_category())
    return {ec.value(), std::system_category()};
  return {ec.value(), std::generic_category()};
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return IoError::from_errno(ec.value()).text();
  return ec.message();
}

WsError io_error(const boost::system::error_code& ec) {
  WsError e{WsError::Kind::Io, "IO error: " + io_text(ec), to_std(ec)};
  if (ec == asio::error::eof) e.io = std::make_error_code(std::errc::connection_reset);
  return e;
}

WsError make_error(WsError::Kind kind, std::string message) {
  return WsError{kind, std::move(message), {}};
}

std::string openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Characters that cannot appear unencoded in a request target.
bool url_char_ok(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// The server shows that it read this request by returning the Base64 of the SHA-1 over key and
// GUID. The raw digest bytes are encoded, not their hexadecimal text.
std::string accept_for(std::string_view key) {
  auto digest = sha1(std::string(key) + std::string(kAcceptGuid));
  return base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::string WsError::debug() const {
  // Indexed by the numeric value of `Kind`, so the names must stay in the order of the
  // enumerators: `Io` is 1 and picks the second name.
  static constexpr const char* kNames[] = {"Url",           "Io",
                                           "Tls",           "Handshake",
                                           "Protocol",      "ConnectionClosed",
                                           "AlreadyClosed", "ResetWithoutClosingHandshake",
                                           "Proxy"};
  return std::string("WebSocket(") + kNames[static_cast<int>(kind)] + "(" + debug_quote(message) +
         "))";
}

bool is_disconnect_error(std::error_code code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category())
    return false;
  switch (code.value()) {
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

std::expected<WsRequest, WsError> build_ws_request(std::string_view url) {
  auto shown = url_without_secrets(url);
  if (!std::all_of(url.begin(), url.end(),
                   [](char c) { return url_char_ok(static_cast<unsigned char>(c)); }))
    return std::unexpected(
        make_error(WsError::Kind::Url, "URL error: invalid character in URL " + shown));
  auto parsed = parse_url(url);
  if (!parsed)
    return std::unexpected(make_error(WsError::Kind::Url, "URL error: invalid URL " + shown));
  if (!parsed->host || parsed->host->empty())
    return std::unexpected(
        make_error(WsError::Kind::Url, "URL error: no host name in the URL " + shown));
  WsRequest req;
  req.scheme = parsed->scheme;
  req.tls = parsed->scheme == "wss";
  std::string host = *parsed->host;
  // The Host header keeps the brackets of an IPv6 address while `req.host` loses them, since the
  // address parser and the certificate check take it bare: "[::1]" with port 8443 gives the header
  // "[::1]:8443" and the host "::1".
  req.headers.append("Host", parsed->port ? host + ":" + std::to_string(*parsed->port) : host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  req.host = host;
  req.port = parsed->port_or_default().value_or(req.tls ? 443 : 80);
  req.target = parsed->path();
  if (parsed->query) req.target += "?" + *parsed->query;
  req.url_without_query = shown;
  // The temporary returned by `random_bytes` lives until the end of this full expression, so the
  // view into it is still valid while `base64_encode` reads it; splitting the statement would
  // leave the view dangling.
  req.key_ =
      base64_encode(std::string_view(reinterpret_cast<const char*>(random_bytes(16).data()), 16));
  req.headers.append("Connection", "Upgrade");
  req.headers.append("Upgrade", "websocket");
  req.headers.append("Sec-WebSocket-Version", "13");
  // The request also keeps the key itself, because `connect` computes the expected answer from it.
  // Replacing this header alone would make that check fail.
  req.headers.append("Sec-WebSocket-Key", req.key_);
  return req;
}

namespace {

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// An address written as one needs no lookup, and so no thread: Asio's resolver runs every
// lookup on a thread of its own.
std::optional<asio::ip::address> numeric_address(const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// `async_resolve`, except that a thread for the lookup that cannot be started (a limit on
// processes or on address space) completes it with the error and sets `no_thread`. Asio
// starts that thread within the call, and what it throws there would leave the coroutine
// machinery and end the program.
template <typename Token>
auto resolve_caught(tcp::resolver& resolver, std::string host, std::string service, bool& no_thread,
                    Token&& token) {
  using Results = tcp::resolver::results_type;
  // Both captured references must outlive the lookup; `connect` keeps the resolver and the flag in
  // its coroutine frame across the await. Host and service travel as arguments, so the initiation
  // has its own strings.
  return asio::async_initiate<Token, void(boost::system::error_code, Results)>(
      [&resolver, &no_thread](auto handler, std::string host, std::string service) {
        // Held here, not by the lookup, so that it survives a lookup that never started.
        auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        // Moves the handler out and empties the shared slot before the call, because the call may
        // resume the coroutine and end the objects around it. The slot holds one handler, so this
        // may run once only.
        auto complete = [held](boost::system::error_code ec, Results results) {
          auto h = std::move(**held);
          held->reset();
          std::move(h)(ec, std::move(results));
        };
        try {
          resolver.async_resolve(host, service, complete);
        } catch (const boost::system::system_error& e) {
          no_thread = true;
          // Posted rather than called here: a completion handler must not run inside the call that
          // started the operation. The flag is set first, so the resumed coroutine sees it.
          asio::post(resolver.get_executor(),
                     [complete, ec = e.code()]() mutable { complete(ec, Results()); });
        }
      },
      token, std::move(host), std::move(service));
}

struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
};

// Reads the status line, then header lines up to the first empty one; a line that breaks the form
// gives nullopt for the whole head. In "HTTP/1.1 101 Switching Protocols" the space is at 8, the
// code covers 9 to 11 and the reason starts at 13. "HTTP/1.1 101" without a reason has exactly sp
// + 4 = 12 characters and passes.
std::optional<ResponseHead> parse_response_head(std::string_view head) {
  ResponseHead out;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.")) return std::nullopt;
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return std::nullopt;
  auto code = status_line.substr(sp + 1, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Three digits and no more: "2000" is no 200, nor "1010" a 101.
  if (status_line.size() > sp + 4 && status_line[sp + 4] != ' ') return std::nullopt;
  out.status = std::stoi(std::string(code));
  if (status_line.size() > sp + 5) out.reason = std::string(status_line.substr(sp + 5));
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.headers.append(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

// Printable ASCII only: a reason phrase ends up in an error text.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= 0x20 && c < 0x7F) out.push_back(c);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct WsConnection::Impl {
  explicit Impl(const async::Executor& ex) : socket(ex), write_done(ex) {}

  // `tls` refers to this socket and does not own it. The order of these three members matters:
  // destruction runs in reverse, so the TLS stream goes before its context and the socket. The
  // whole object stays on the heap, so the reference still holds when ownership passes to the
  // connection.
  tcp::socket socket;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  Options options;
  WsDecoder decoder;
  std::string read_buffer;
  bool writing = false;
  async::Notifier write_done;
  bool close_sent = false;
  bool close_received = false;
  bool read_failed = false;

  // Goes through TLS once `tls` is set and to the bare socket before that, which is why
  // `open_proxy_tunnel` can use it to talk to the proxy in clear text.
  Awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(char* data,
                                                                          std::size_t n) {
    if (tls) co_return co_await tls->async_read_some(asio::buffer(data, n), use_tuple);
    co_return co_await socket.async_read_some(asio::buffer(data, n), use_tuple);
  }
  // `bytes` is only a view, so the caller must keep the data alive until the await returns.
  Awaitable<boost::system::error_code> write_all(std::string_view bytes) {
    if (tls) {
      auto [ec, n] =
          co_await asio::async_write(*tls, asio::buffer(bytes.data(), bytes.size()), use_tuple);
      co_return ec;
    }
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return ec;
  }

  // Writes one encoded frame; writers take turns.
  Awaitable<std::expected<void, WsError>> write_frame(std::string frame) {
    while (writing) co_await write_done.wait();
    // The loop above tests again after each wake-up, as another waiter may have taken the turn
    // first. No await may come between that test and this line, or two writers could both find the
    // turn free and mix their frames.
    writing = true;
    struct Release {
      Impl* self;
      ~Release() {
        self->writing = false;
        self->write_done.notify();
      }
    } release{this};
    auto ec = co_await write_all(frame);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::expected<void, WsError>{};
  }

  // CONNECT through an HTTP proxy to the request's host and port; the proxy's credentials
  // go in this request only. Afterwards the socket speaks to the origin.
  Awaitable<std::expected<void, WsError>> open_proxy_tunnel(const WsRequest& request,
                                                            const UrlParts& proxy) {
    // A bare IPv6 address is known by its colon and needs its brackets back: "::1" and port 443
    // give "[::1]:443".
    bool v6 = request.host.find(':') != std::string::npos;
    std::string authority =
        (v6 ? "[" + request.host + "]" : request.host) + ":" + std::to_string(request.port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.user) {
      std::string credentials = *proxy.user + ":" + proxy.password.value_or("");
      head += "Proxy-Authorization: Basic " + base64_encode(credentials) + "\r\n";
    }
    head += "\r\n";
    if (auto ec = co_await write_all(head)) co_return std::unexpected(io_error(ec));
    std::string reply;
    char byte = 0;
    // One byte at a time: nothing after the reply's head may be taken from the origin's bytes.
    while (!reply.ends_with("\r\n\r\n")) {
      auto [ec, n] = co_await read_some(&byte, 1);
      if (ec) {
        if (ec == asio::error::eof)
          co_return std::unexpected(
              make_error(WsError::Kind::Proxy, "proxy error: the proxy closed the connection to " +
                                                   authority + " before its reply"));
        co_return std::unexpected(io_error(ec));
      }
      reply.push_back(byte);
      if (reply.size() > kMaxResponseHead)
        co_return std::unexpected(
            make_error(WsError::Kind::Proxy, "proxy error: CONNECT reply too long"));
    }
    auto parsed = parse_response_head(reply);
    if (!parsed)
      co_return std::unexpected(
          make_error(WsError::Kind::Proxy, "proxy error: CONNECT reply is not HTTP"));
    if (parsed->status < 200 || parsed->status > 299) {
      WsError e = make_error(WsError::Kind::Proxy,
                             "proxy error: CONNECT to " + authority + " answered HTTP " +
                                 std::to_string(parsed->status) +
                                 (parsed->reason.empty() ? "" : " " + printable(parsed->reason)));
      e.http_status = parsed->status;
      co_return std::unexpected(std::move(e));
    }
    co_return std::expected<void, WsError>{};
  }

  // Errors are ignored, so it may run more than once, as when the destructor follows a completed
  // closing handshake.
  void shut() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() {
  if (impl_) impl_->shut();
}

bool WsConnection::close_sent() const {
  return impl_->close_sent;
}
bool WsConnection::close_received() const {
  return impl_->close_received;
}

Awaitable<std::expected<std::shared_ptr<WsConnection>, WsError>> WsConnection::connect(
    WsRequest request, Options options) {
  using Result = std::expected<std::shared_ptr<WsConnection>, WsError>;
  if (request.scheme != "ws" && request.scheme != "wss")
    co_return Result(
        std::unexpected(make_error(WsError::Kind::Url, "URL error: URL scheme not supported")));
  auto ex = co_await asio::this_coro::executor;
  // Each early return below destroys this object and with it the socket; ownership passes on only
  // in the last line.
  auto impl = std::make_unique<Impl>(ex);
  impl->options = options;
  impl->decoder = WsDecoder(options.max_message);

  std::optional<UrlParts> proxy;
  if (options.proxy) {
    proxy = split_url(*options.proxy);
    // The proxy URL may hold a password: errors name the proxy by host and port only.
    if (!proxy)
      co_return Result(
          std::unexpected(make_error(WsError::Kind::Proxy, "proxy error: invalid proxy URL")));
    if (proxy->scheme != "http")
      co_return Result(std::unexpected(make_error(
          WsError::Kind::Proxy, "proxy error: proxy scheme not supported: " + proxy->scheme)));
  }
  // Without a port in its URL a proxy listens on 1080, as curl has it for the HTTP requests.
  const std::string& connect_host = proxy ? proxy->host : request.host;
  // With a proxy only the proxy's name is looked up here; the origin's name travels in the CONNECT
  // request and is left to the proxy.
  const std::uint16_t connect_port = proxy ? proxy->port.value_or(1080) : request.port;

  std::vector<tcp::endpoint> endpoints;
  if (auto address = numeric_address(connect_host)) {
    endpoints.emplace_back(*address, connect_port);
  } else {
    tcp::resolver resolver(ex);
    bool no_thread = false;
    auto [rec, found] = co_await resolve_caught(resolver, connect_host,
                                                std::to_string(connect_port), no_thread, use_tuple);
    if (no_thread)
      co_return Result(std::unexpected(
          make_error(WsError::Kind::Io, "IO error: failed to start a thread to look up host " +
                                            connect_host + ": " + io_text(rec))));
    if (rec)
      co_return Result(
          std::unexpected(make_error(WsError::Kind::Io, "IO error: failed to look up host " +
                                                            connect_host + ": " + rec.message())));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  auto [cec, endpoint] = co_await asio::async_connect(impl->socket, endpoints, use_tuple);
  if (cec) co_return Result(std::unexpected(io_error(cec)));
  (void)endpoint;
  boost::system::error_code ignored;
  impl->socket.set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    // Must come before the TLS part: the handshake then runs through the tunnel with the origin,
    // and of a wss connection the proxy sees only the encrypted stream.
    auto tunnelled = co_await impl->open_proxy_tunnel(request, *proxy);
    if (!tunnelled) co_return Result(std::unexpected(std::move(tunnelled.error())));
  }

  if (request.tls) {
    auto store = shared_trust_store();
    if (!store)
      co_return Result(
          std::unexpected(make_error(WsError::Kind::Tls, "TLS error: " + store.error())));
    impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = impl->tls_context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The set1 form takes a reference of its own, so destroying this context does not free the
    // store that other connections share.
    SSL_CTX_set1_cert_store(ctx, store->get());
    impl->tls_context->set_verify_mode(asio::ssl::verify_peer);
    impl->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(impl->socket, *impl->tls_context);
    SSL* ssl = impl->tls->native_handle();
    // The check is bound to the request's host, also behind a proxy, and must be set up before the
    // handshake, which carries it out.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and gets no server name
    // indication, which is defined for host names only.
    if (is_ip_literal(request.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, request.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, request.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, request.host.c_str(), 0);
    }
    auto [hec] = co_await impl->tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) {
      long verify = SSL_get_verify_result(ssl);
      std::string detail = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                           : hec.category() == asio::error::get_ssl_category()
                               ? openssl_error_text()
                               : io_text(hec);
      co_return Result(std::unexpected(make_error(WsError::Kind::Tls, "TLS error: " + detail)));
    }
  }

  std::string head = "GET " + request.target + " HTTP/1.1\r\n";
  for (const auto& h : request.headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  if (auto ec = co_await impl->write_all(head)) co_return Result(std::unexpected(io_error(ec)));

  std::string buffer;
  std::size_t head_end = std::string::npos;
  std::string chunk(4096, '\0');
  while (head_end == std::string::npos) {
    auto [ec, n] = co_await impl->read_some(chunk.data(), chunk.size());
    if (ec) {
      // A TLS peer that ends the stream without its closing alert yields `stream_truncated`; it is
      // treated like a plain end of stream.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return Result(std::unexpected(make_error(
            WsError::Kind::Handshake, "Handshake not finished: the server closed the connection")));
      co_return Result(std::unexpected(io_error(ec)));
    }
    buffer.append(chunk.data(), n);
    // Searches the whole buffer each time, because the blank line may be split between two reads.
    head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos && buffer.size() > kMaxResponseHead)
      co_return Result(
          std::unexpected(make_error(WsError::Kind::Handshake, "Handshake reply too long")));
  }
  auto reply = parse_response_head(std::string_view(buffer).substr(0, head_end + 4));
  if (!reply)
    co_return Result(
        std::unexpected(make_error(WsError::Kind::Handshake, "Handshake reply is not HTTP")));
  if (reply->status != 101) {
    WsError e = make_error(WsError::Kind::Handshake,
                           "HTTP error: " + std::to_string(reply->status) +
                               (reply->reason.empty() ? "" : " " + printable(reply->reason)));
    e.http_status = reply->status;
    e.http_reason = printable(reply->reason);
    co_return Result(std::unexpected(std::move(e)));
  }
  auto upgrade = reply->headers.get("Upgrade");
  auto connection = reply->headers.get("Connection");
  auto accept = reply->headers.get("Sec-WebSocket-Accept");
  if (!upgrade || !iequals(*upgrade, "websocket"))
    co_return Result(std::unexpected(
        make_error(WsError::Kind::Handshake, "Handshake reply lacks \"Upgrade: websocket\"")));
  // The header is a list, so the word is looked for anywhere in it: "keep-alive, Upgrade" passes.
  if (!connection || lower(*connection).find("upgrade") == std::string::npos)
    co_return Result(std::unexpected(
        make_error(WsError::Kind::Handshake, "Handshake reply lacks \"Connection: upgrade\"")));
  if (!accept || *accept != accept_for(request.key()))
    co_return Result(std::unexpected(
        make_error(WsError::Kind::Handshake, "Handshake reply has a wrong Sec-WebSocket-Accept")));
  // The server may send frames right behind its reply, and the same read may have picked them up.
  // Without this the bytes from head_end + 4 on would be lost, and decoding would start in the
  // wrong place.
  impl->decoder.feed(std::string_view(buffer).substr(head_end + 4));
  impl->read_buffer.resize(kReadChunk);
  co_return Result(std::shared_ptr<WsConnection>(new WsConnection(std::move(impl))));
}

// Loops until there is a message or an error. The decoder is asked before the socket, since one
// read can bring several frames and those already buffered must come out first. `s` refers into
// this object across each await, so the connection must stay alive until the call returns, and the
// single read buffer is why two calls must not overlap.
Awaitable<std::expected<WsMessage, WsError>> WsConnection::receive() {
  using Result = std::expected<WsMessage, WsError>;
  Impl& s = *impl_;
  while (true) {
    if (s.close_received)
      co_return Result(std::unexpected(
          make_error(WsError::Kind::ConnectionClosed, "Connection closed normally")));
    if (s.read_failed)
      co_return Result(std::unexpected(
          make_error(WsError::Kind::AlreadyClosed, "Trying to work with closed connection")));
    auto next = s.decoder.next();
    if (!next) {
      s.read_failed = true;
      co_return Result(std::unexpected(
          make_error(WsError::Kind::Protocol, "WebSocket protocol error: " + next.error())));
    }
    if (*next) {
      WsMessage msg = std::move(**next);
      // A Ping is answered until the peer's Close, also after ours.
      if (msg.kind == WsMessageKind::Ping && s.options.auto_pong) {
        (void)co_await s.write_frame(ws_encode_client_message(WsMessage::pong(msg.data)));
      } else if (msg.kind == WsMessageKind::Close) {
        // There are three cases. If our Close went out earlier, the peer's completes the handshake
        // and the socket is shut. If not and `echo_close` is on, the echo is written first, then
        // the socket is shut. With `echo_close` off the socket stays open, so that the owner can
        // still write its Close through `send`.
        s.close_received = true;
        if (!s.close_sent && !s.options.echo_close) co_return Result(std::move(msg));
        if (!s.close_sent) {
          // Our half of the closing handshake: echo the code, without the reason.
          s.close_sent = true;
          (void)co_await s.write_frame(ws_encode_client_message(WsMessage::close(msg.close_code)));
        }
        s.shut();
      }
      co_return Result(std::move(msg));
    }
    auto [ec, n] = co_await s.read_some(s.read_buffer.data(), s.read_buffer.size());
    if (ec) {
      s.read_failed = true;
      bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      // An end with something half decoded means that data is missing and counts as a protocol
      // error; an end between frames only lacks the Close.
      if (ended && s.decoder.has_partial())
        co_return Result(std::unexpected(
            make_error(WsError::Kind::Protocol,
                       "WebSocket protocol error: connection closed in the middle of a frame")));
      if (ended)
        co_return Result(std::unexpected(
            make_error(WsError::Kind::ResetWithoutClosingHandshake,
                       "WebSocket protocol error: Connection reset without closing handshake")));
      co_return Result(std::unexpected(io_error(ec)));
    }
    s.decoder.feed(std::string_view(s.read_buffer.data(), n));
  }
}

Awaitable<std::expected<void, WsError>> WsConnection::send(WsMessage message) {
  Impl& s = *impl_;
  // With `close_sent` set, a Pong passes while `close_received` is false and is refused once it is
  // true. Without `close_sent` every kind goes on to the size check, also after the peer's Close.
  if (s.close_sent && !(message.kind == WsMessageKind::Pong && !s.close_received))
    co_return std::unexpected(
        make_error(WsError::Kind::AlreadyClosed, "Trying to work with closed connection"));
  // A Close code takes two bytes of the same payload, so a 10-byte reason with a code counts as
  // 12. The test comes before `close_sent` is set, so a Close refused here does not block later
  // sends.
  if ((message.kind == WsMessageKind::Ping || message.kind == WsMessageKind::Pong ||
       message.kind == WsMessageKind::Close) &&
      message.data.size() + (message.close_code ? 2 : 0) > kWsMaxControlPayload)
    co_return std::unexpected(
        make_error(WsError::Kind::Protocol, "WebSocket protocol error: control frame too long"));
  // Set before the await, so that a send started while this frame is waiting or being written is
  // refused. It stays set even if the write fails.
  if (message.kind == WsMessageKind::Close) s.close_sent = true;
  auto written = co_await s.write_frame(ws_encode_client_message(message));
  // While this write was under way, `receive` may have completed the closing handshake and shut
  // the socket; the caller then gets `AlreadyClosed` instead of an I/O error.
  if (!written && s.close_received)
    co_return std::unexpected(
        make_error(WsError::Kind::AlreadyClosed, "Trying to work with closed connection"));
  // This finishes the case that `receive` leaves open with `echo_close` off: the peer closed
  // first, our Close is now written, and the socket has no further use.
  if (written && message.kind == WsMessageKind::Close && s.close_received) s.shut();
  co_return written;
}

Awaitable<std::expected<void, WsError>> WsConnection::send_close(std::optional<std::uint16_t> code,
                                                                 std::string reason) {
  co_return co_await send(WsMessage::close(code, std::move(reason)));
}

// Leaves both close flags as they are, so cutting the connection this way is not taken for a
// completed closing handshake.
void WsConnection::abort() {
  impl_->shut();
}

Awaitable<std::expected<void, WsError>> WsConnection::close() {
  // Returns at once when a Close was already begun, without waiting for that frame to be written.
  if (impl_->close_sent) co_return std::expected<void, WsError>{};
  co_return co_await send(WsMessage::close());
}

}  // namespace qm::support
