#pragma once

// A small blocking HTTP/1.1 client over libcurl.
//
// A `HttpClient` fixes its default headers, time-out, transport (TCP or a Unix socket), proxy
// and trust roots when it is built; copies share one connection pool. `send` returns as soon
// as the final response head has arrived; the body is then pulled chunk by chunk, read whole,
// or pushed through a callback, so server-sent events and large downloads never sit in memory.
// Request bodies come from memory, from a file (sent with Content-Length, read piecewise), from
// a caller's chunk source, or as multipart/form-data.
//
// The exchange itself goes through a `HttpTransport`: curl's unless the options name another,
// which lets a test serve scripted replies in process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/env.hpp"
#include "support/error.hpp"
#include "support/net/http_error.hpp"
#include "support/net/proxy.hpp"
#include "support/text/percent.hpp"

namespace qm::support {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Ordered header list; lookups ignore the letter case of names.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> items) : items_(items) {}

  // Appends, keeping any earlier header of the same name.
  void append(std::string name, std::string value);
  // Replaces every header of that name with one, at the place of the first.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Header>& items() const { return items_; }

 private:
  std::vector<Header> items_;
};

// A header value may hold any byte but 0x00-0x08, 0x0A-0x1F and 0x7F (a tab is allowed).
bool is_valid_header_value(std::string_view value);
// A header name is a non-empty token of RFC 9110.
bool is_valid_header_name(std::string_view name);

// Produces the next piece of a streamed body into `buf`; 0 means the end. A failure aborts
// the request with that error as cause.
using ChunkSource = std::function<std::expected<std::size_t, IoError>(char* buf, std::size_t cap)>;

struct StreamBody {
  ChunkSource read;
  std::optional<std::uint64_t> length;  // sent as Content-Length; unknown: chunked encoding
};

struct MultipartPart {
  std::string name;
  // In-memory data or a file streamed from disk.
  std::variant<std::string, std::filesystem::path> data;
  std::optional<std::string> filename;  // a file part defaults to the file's base name
  std::optional<std::string> content_type;
};

struct MultipartBody {
  std::vector<MultipartPart> parts;
};

using Body = std::variant<std::monostate, std::string, StreamBody, MultipartBody>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // added after the client's defaults; a header named here replaces a default
  Body body;
  // Overrides the client's time-out for this request (the whole exchange, body included).
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes read from the connection at a time (unset: curl's 16 KiB): a long streamed body
  // is received in fewer, larger reads.
  std::optional<std::size_t> receive_buffer;
  static constexpr std::size_t kLargeReceiveBuffer = 256 * 1024;

  Request() = default;
  Request(std::string method_, std::string url_)
      : method(std::move(method_)), url(std::move(url_)) {}
};

class HttpTransport;

struct ClientOptions {
  Headers default_headers;
  std::optional<std::chrono::milliseconds> timeout;          // whole exchange; unset: none
  std::optional<std::chrono::milliseconds> connect_timeout;  // unset: curl's default
  // Reach every host through this Unix socket (the URL's host then only names the Host
  // header); proxies are not used with it.
  std::optional<std::filesystem::path> unix_socket;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Proxy variables and trust-root variables are read through this.
  EnvLookup env = process_env;
  // Skip the environment's proxies (for example for a local engine).
  bool no_proxy = false;
  // What carries the exchanges; unset: curl, with the options above.
  std::shared_ptr<const HttpTransport> transport;
};

class Response;

// Carries one exchange. The request's headers are final (the client's defaults merged in and
// every name and value checked) and its URL is an http or https one. Any status is a success.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  [[nodiscard]] virtual std::expected<Response, HttpError> send(Request request) const = 0;
};

class HttpClient {
 public:
  // Fails with kind Builder when the options are unusable. Trust roots are loaded at the
  // first TLS exchange, which fails with kind Builder when none can be (see trust_roots.hpp).
  [[nodiscard]] static std::expected<HttpClient, HttpError> build(ClientOptions options = {});

  // Sends the request and waits for the final response head. Any status is a success here.
  [[nodiscard]] std::expected<Response, HttpError> send(Request request) const;

  const Headers& default_headers() const;
  std::optional<std::chrono::milliseconds> timeout() const;
  // The bytes of the bodies read whole (`Response::bytes`, `text`) from the responses of this
  // client and its copies: a caller that bounds what it builds from replies by their size
  // counts them from here.
  std::size_t whole_body_bytes() const;

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// What a body read whole may hold: a reply that never ends must not grow without bound.
inline constexpr std::size_t kWholeBodyLimit = std::size_t(128) << 20;
// What of a refused reply's body an error text shows.
inline constexpr std::size_t kErrorBodyShown = std::size_t(64) << 10;

// A text of a refused reply's body (the body, or a member of it) as an error text holds it.
// Error texts are shown on standard error: where that is a terminal (`terminal`), the text's
// line breaks and controls are escaped as in a field (escape_field), so that the body stays
// within its line of the report and cannot add lines that pass for qm's own; elsewhere it is
// kept whole, for scripts to capture. Without `terminal`, standard error is asked.
std::string error_body_text(std::string_view text, bool terminal);
std::string error_body_text(std::string_view text);

// A refused reply's body for an error text, as Response::error_text() gives it: `kept` holds
// its first bytes (at least kErrorBodyShown + 1 of them when `total` is larger), `total` counts
// them all, and `cut_short` says that counting stopped before the end. The start that is shown
// is error_body_text; the count of the rest is qm's own.
std::string shown_error_body(std::string_view kept, std::size_t total, bool cut_short,
                             bool terminal);

// A refused reply's body as Response::error_body() reads it.
struct ErrorBody {
  std::string kept;        // the whole body when whole(), else its first bytes
  std::size_t total = 0;   // the length of the body, read or declared
  bool cut_short = false;  // counting stopped at kWholeBodyLimit

  bool whole() const { return !cut_short && kept.size() == total; }
  // The text an error message shows: cut at kErrorBodyShown, and one line where standard
  // error is a terminal (shown_error_body).
  std::string shown() const;
};

// The string member `key` of a body that is a JSON object, cut for display as an error body is;
// nothing when the body was not read whole, is no JSON object or lacks the member.
std::optional<std::string> error_body_member(const ErrorBody& body, std::string_view key);
// The same for a body held whole.
std::optional<std::string> error_body_member(std::string_view whole_body, std::string_view key);

// Where a response's body comes from, piece by piece.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; an empty string at the end.
  [[nodiscard]] virtual std::expected<std::string, HttpError> read_chunk() = 0;
  // Feeds the rest to `sink`, which returns false to stop early.
  [[nodiscard]] virtual std::expected<void, HttpError> read_each(
      const std::function<bool(std::string_view)>& sink) = 0;
};

// A response whose head has arrived; the body is read on demand. Move-only; dropping it
// unread closes the connection.
class Response {
 public:
  // curl's exchange (http.cpp).
  struct Transfer;

  // `url` is the URL that answered; a null body is an empty one.
  Response(std::uint16_t status, Headers headers, std::string url,
           std::unique_ptr<BodyStream> body);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // The URL that answered, after redirects.
  const std::string& url() const { return url_; }

  // The next piece of the body; an empty string at its end.
  [[nodiscard]] std::expected<std::string, HttpError> read_chunk();
  // Feeds the rest of the body to `sink` piece by piece, straight from the receive buffer;
  // `sink` returns false to stop early, which ends the transfer.
  [[nodiscard]] std::expected<void, HttpError> read_each(
      const std::function<bool(std::string_view)>& sink);
  // The rest of the body, whole. A body larger than kWholeBodyLimit is the `Body` error
  // naming the limit; reading stops there.
  [[nodiscard]] std::expected<std::string, HttpError> bytes();
  // The rest of the body as UTF-8, with invalid sequences replaced by U+FFFD; capped as bytes().
  [[nodiscard]] std::expected<std::string, HttpError> text();
  // The rest of a refused reply's body for an error text: at most its first kErrorBodyShown
  // bytes, cut at a character boundary, as text() and error_body_text(); when more follows,
  // " … ({n} more bytes)".
  // The rest is counted, not kept, up to kWholeBodyLimit; with a declared length it is not read.
  [[nodiscard]] std::expected<std::string, HttpError> error_text();
  // The rest of a refused reply's body, kept whole within kWholeBodyLimit so that a member can
  // be read out of it; only its start when its declared length is over the limit.
  [[nodiscard]] std::expected<ErrorBody, HttpError> error_body();

 private:
  friend class HttpClient;

  std::expected<ErrorBody, HttpError> read_error_body(bool whole);
  std::unique_ptr<BodyStream> body_;
  // The sending client's count of bytes read whole (`HttpClient::whole_body_bytes`).
  std::shared_ptr<std::atomic<std::size_t>> whole_body_bytes_;
  std::uint16_t status_ = 0;
  Headers headers_;
  std::string url_;
};

}  // namespace qm::support
