#include "support/net/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "support/interrupt.hpp"
#include "support/json/json_member.hpp"
#include "support/net/trust_roots.hpp"
#include "support/net/url.hpp"
#include "support/term/terminal.hpp"
#include "support/text/ascii.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

// ---------------------------------------------------------------------------------------------
// Headers

namespace {

using ascii::iequals;

}  // namespace

void Headers::append(std::string name, std::string value) {
  items_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  auto it = std::ranges::find_if(items_, [&](const Header& h) { return iequals(h.name, name); });
  if (it == items_.end()) {
    items_.push_back({std::move(name), std::move(value)});
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  auto rest = std::remove_if(it + 1, items_.end(),
                             [&](const Header& h) { return iequals(h.name, it->name); });
  items_.erase(rest, items_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// ---------------------------------------------------------------------------------------------
// Trust roots

namespace {

// The roots come from support/net/trust_roots, resolved once per process and shared by every
// client (the WebSocket client included) as one X509_STORE, which each TLS connection takes a
// reference to instead of loading files again. Nothing is read before the first TLS
// connection, so plain HTTP never depends on them.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* roots) {
  auto store = trust_store(*static_cast<const TrustRoots*>(roots));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store->get());
  return CURLE_OK;
}

// ---------------------------------------------------------------------------------------------
// curl plumbing

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL's tables live as long as the process: freeing them one by one at exit cost
    // about a third as much as setting them up, in every run, for no outcome.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpError error_with_cause(HttpError::Kind kind, std::string message, std::string cause_text) {
  auto cause = std::make_shared<const Cause>(Cause{cause_text, debug_quote(cause_text), nullptr});
  return HttpError{kind, std::move(message), std::move(cause)};
}

}  // namespace

struct HttpClient::State {
  ClientOptions options;
  std::shared_ptr<const HttpTransport> transport;
  std::shared_ptr<std::atomic<std::size_t>> whole_body_bytes =
      std::make_shared<std::atomic<std::size_t>>(0);
};

namespace {

// The default transport: one curl share (DNS, TLS sessions, connections) for every copy of
// the client.
class CurlTransport final : public HttpTransport {
 public:
  ClientOptions options;
  const TrustRoots* trust_roots = nullptr;  // none for a Unix-socket client
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~CurlTransport() override {
    if (share != nullptr) curl_share_cleanup(share);
  }
  std::expected<Response, HttpError> send(Request request) const override;
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<const CurlTransport*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<const CurlTransport*>(user)->locks[data].unlock();
}

bool check_header(const Header& h, HttpError& error);

}  // namespace

namespace {

std::expected<std::shared_ptr<const HttpTransport>, HttpError> build_curl_transport(
    const ClientOptions& options) {
  auto state = std::make_shared<CurlTransport>();
  state->options = options;
  state->options.transport = nullptr;
  if (!state->options.env) state->options.env = process_env;
  // A Unix-socket client speaks plain HTTP to a local engine and needs no trust roots.
  if (!state->options.unix_socket) {
    const EnvLookup& env = state->options.env;
    state->trust_roots = find_trust_roots(env("SSL_CERT_FILE"), env("SSL_CERT_DIR"));
  }

  global_init();
  state->share = curl_share_init();
  if (state->share == nullptr) {
    return std::unexpected(
        HttpError{HttpError::Kind::Builder, "failed to create the HTTP client", nullptr});
  }
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return state;
}

}  // namespace

std::expected<HttpClient, HttpError> HttpClient::build(ClientOptions options) {
  HttpError error;
  for (const auto& h : options.default_headers) {
    if (!check_header(h, error)) return std::unexpected(std::move(error));
  }
  auto state = std::make_shared<State>();
  state->transport = options.transport;
  if (!state->transport) {
    auto curl = build_curl_transport(options);
    if (!curl) return std::unexpected(curl.error());
    state->transport = std::move(*curl);
  }
  state->options = std::move(options);
  return HttpClient(std::move(state));
}

const Headers& HttpClient::default_headers() const {
  return state_->options.default_headers;
}
std::optional<std::chrono::milliseconds> HttpClient::timeout() const {
  return state_->options.timeout;
}
std::size_t HttpClient::whole_body_bytes() const {
  return state_->whole_body_bytes->load(std::memory_order_relaxed);
}

// One exchange: the easy handle in its own multi handle, driven only while the caller waits
// for the head or for more body, so an unread body never piles up in memory.
struct Response::Transfer final : BodyStream {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::string url_for_errors;
  const TrustRoots* trust_roots = nullptr;

  // Request body.
  std::string memory_body;
  ChunkSource source;
  std::optional<IoError> body_error;

  // Response.
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  Headers headers;
  std::string pending;
  // While set, body bytes go to it as curl receives them instead of into `pending`.
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_stopped = false;
  // An allocation in a callback failed: thrown again once curl's own frames are left, which
  // an exception must not cross.
  bool out_of_memory = false;
  // Paused while a piece waits in `pending`: curl keeps the next one until it is wanted, so
  // a body that arrives faster than it is read does not gather here.
  bool paused = false;
  // Why a socket could not be made (EMFILE when the process is out of descriptors); curl
  // reports it only as a failure to connect.
  int socket_errno = 0;

  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  long response_code() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Drives the transfer until `ready()` holds or it ends.
  template <typename Ready>
  void pump(Ready ready) {
    while (!done && !ready()) {
      if (paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand over the held piece at once
        if (done || ready()) break;
      }
      if (out_of_memory) throw std::bad_alloc();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (out_of_memory) throw std::bad_alloc();
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (mc != CURLM_OK && !done) {
        done = true;
        result = CURLE_FAILED_INIT;
      }
      if (done || ready()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  HttpError error() const {
    using Kind = HttpError::Kind;
    std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
    const std::string sending = fmt::format("error sending request for url ({})", url_for_errors);
    if (result == CURLE_COULDNT_CONNECT && socket_errno != 0) {
      return error_with_cause(Kind::Request, sending,
                              "cannot open a socket: " + IoError::from_errno(socket_errno).text());
    }
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        return error_with_cause(Kind::Timeout,
                                head_done ? "error reading a body from connection" : sending,
                                "operation timed out: " + detail);
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
        return error_with_cause(Kind::Connect, sending, "client error (Connect): " + detail);
      case CURLE_SSL_CACERT_BADFILE: {
        // Only the trust-store callback reports this (curl loads no file of its own): no
        // certificate could be loaded, for the reason the roots keep.
        std::string message = kNoCaCertificatesMessage;
        if (trust_roots != nullptr) {
          if (auto store = trust_store(*trust_roots); !store) message = store.error();
        }
        return HttpError{Kind::Builder, std::move(message), nullptr};
      }
      case CURLE_TOO_MANY_REDIRECTS:
        return error_with_cause(Kind::Redirect, sending, "too many redirects");
      case CURLE_ABORTED_BY_CALLBACK:
      case CURLE_READ_ERROR:
        if (body_error) {
          return HttpError{Kind::Request, sending, as_cause(*body_error)};
        }
        break;
      default:
        break;
    }
    if (head_done)
      return error_with_cause(Kind::Body, "error reading a body from connection", detail);
    return error_with_cause(Kind::Request, sending, detail);
  }

  std::expected<std::string, HttpError> read_chunk() override;
  std::expected<void, HttpError> read_each(
      const std::function<bool(std::string_view)>& sink) override;
};

namespace {

std::size_t on_header_line(Response::Transfer* t, char* data, std::size_t size, std::size_t count) {
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim (1xx) or redirect head before it is discarded.
    t->headers = Headers();
    return n;
  }
  if (line.empty()) {
    long code = t->response_code();
    bool interim = code < 200;
    bool redirect = code >= 300 && code < 400 && t->headers.contains("location");
    // A redirect head may be followed by curl; its end shows at the first body byte instead.
    if (!interim && !redirect) t->head_done = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    auto& last = const_cast<Header&>(t->headers.items().back());
    last.value += ' ';
    auto folded = line;
    while (!folded.empty() && (folded.front() == ' ' || folded.front() == '\t'))
      folded.remove_prefix(1);
    last.value += folded;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.append(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t read_source(Response::Transfer* t, char* buf, std::size_t size, std::size_t count) {
  auto got = t->source(buf, size * count);
  if (!got) {
    t->body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

std::size_t on_body_piece(Response::Transfer* t, char* data, std::size_t size, std::size_t count) {
  t->head_done = true;
  if (t->sink != nullptr) {
    if ((*t->sink)(std::string_view(data, size * count))) return size * count;
    t->sink_stopped = true;
    return 0;  // a short count ends the transfer
  }
  if (!t->pending.empty()) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending.append(data, size * count);
  return size * count;
}

// curl's callbacks: an allocation failure inside one is noted and ends the transfer.
template <typename F>
std::size_t guarded(void* user, std::size_t failed, F f) {
  auto* t = static_cast<Response::Transfer*>(user);
  try {
    return f(t);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return failed;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded(user, 0,
                 [&](Response::Transfer* t) { return on_header_line(t, data, size, count); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded(user, 0,
                 [&](Response::Transfer* t) { return on_body_piece(t, data, size, count); });
}

std::size_t on_read_source(char* buf, std::size_t size, std::size_t count, void* user) {
  return guarded(user, CURL_READFUNC_ABORT,
                 [&](Response::Transfer* t) { return read_source(t, buf, size, count); });
}

std::string header_line(const Header& h) {
  // "Name;" is curl's way to send a header with an empty value.
  return h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
}

}  // namespace

namespace {

using Kind = HttpError::Kind;

bool check_header(const Header& h, HttpError& error) {
  if (!is_valid_header_name(h.name)) {
    error = error_with_cause(Kind::Builder, "builder error", "invalid HTTP header name");
    return false;
  }
  if (!is_valid_header_value(h.value)) {
    error = error_with_cause(Kind::Builder, "builder error", "failed to parse header value");
    return false;
  }
  return true;
}

// The header step: the client's default headers, unless the request names the same header
// itself, then the request's own; every name and value checked before anything is sent.
std::expected<Headers, HttpError> merged_headers(const ClientOptions& opts,
                                                 const Request& request) {
  Headers all;
  for (const auto& h : opts.default_headers) {
    if (!request.headers.contains(h.name)) all.append(h.name, h.value);
  }
  for (const auto& h : request.headers) all.append(h.name, h.value);
  HttpError error;
  for (const auto& h : all) {
    if (!check_header(h, error)) return std::unexpected(std::move(error));
  }
  return all;
}

// Opens a connection's socket as curl would, keeping why it could not.
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Response::Transfer*>(data);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) t->socket_errno = errno;
  return fd;
}

// Called once the connection is ready, just before the request goes out: none goes out from a
// command's thread once an interrupt is under way (see `new_requests_refused`).
int before_request(void*, char*, char*, int, int) {
  return new_requests_refused() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Whether the path of `url` has a "." or ".." segment.
bool has_dot_segment(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto start = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (start == std::string_view::npos) return false;
  std::string_view path = url.substr(start);
  path = path.substr(0, path.find_first_of("?#"));
  for (auto segments = path.substr(1);;) {
    const auto slash = segments.find('/');
    const auto segment = segments.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    segments.remove_prefix(slash + 1);
  }
}

// The transport step: callbacks, redirects, time limits, proxy or Unix socket, trust roots.
void set_transport(Response::Transfer& transfer, const CurlTransport& state,
                   const Request& request) {
  const ClientOptions& opts = state.options;
  Response::Transfer* t = &transfer;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // The path goes out as built: curl would drop a "." segment, and a ".." one with the segment
  // before it, and so ask another resource than the one the caller named. Only where there is
  // one, since curl keeps the path of every redirect as it is too, where a redirect's target is
  // to be resolved, dot segments and all, as a reference to the URL it came from.
  if (has_dot_segment(request.url)) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, state.share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Custom headers (Authorization among them) go to the server only, never in a CONNECT.
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  // curl keeps any other method on every redirect, so a PUT answered with 301, 302 or 303
  // would be sent again without its body and empty the target. Such replies go back to the
  // caller instead; GET, HEAD and POST (which curl turns into a GET) are followed.
  const bool follow =
      opts.follow_redirects &&
      (request.method == "GET" || request.method == "HEAD" || request.method == "POST");
  if (follow) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
    // Credentials stay with the host they were given for (curl also compares port and scheme).
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (auto timeout = request.timeout ? request.timeout : opts.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
  }
  if (request.receive_buffer) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(*request.receive_buffer));
  }
  if (opts.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opts.connect_timeout->count()));
  }

  // Transport and proxy.
  std::string unix_path;
  std::optional<std::string> proxy;
  if (opts.unix_socket) {
    unix_path = opts.unix_socket->string();
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, unix_path.c_str());
  } else if (!opts.no_proxy) {
    proxy = proxy_for_url(request.url, opts.env);
  }
  // Our rule has decided; curl must neither apply NO_PROXY again nor fall back to the
  // environment, which it does for an empty proxy unless every host is excluded.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy ? "" : "*");

  // Trust roots: the client's shared store, handed to each TLS context; curl loads no file.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  t->trust_roots = state.trust_roots;
  if (state.trust_roots != nullptr) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TrustRoots*>(state.trust_roots));
  }
}

// The body step: the method and what is sent with it.
std::expected<void, HttpError> set_body(Response::Transfer& transfer, Request& request) {
  Response::Transfer* t = &transfer;
  CURL* e = t->easy;
  const std::string& method = request.method;
  bool has_body = !std::holds_alternative<std::monostate>(request.body);
  bool set_custom_method = true;
  if (auto* text = std::get_if<std::string>(&request.body)) {
    t->memory_body = std::move(*text);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->memory_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->memory_body.data());
  } else if (auto* stream = std::get_if<StreamBody>(&request.body)) {
    t->source = std::move(stream->read);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     stream->length ? static_cast<curl_off_t>(*stream->length) : curl_off_t{-1});
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read_source);
    curl_easy_setopt(e, CURLOPT_READDATA, t);
  } else if (auto* multipart = std::get_if<MultipartBody>(&request.body)) {
    t->mime = curl_mime_init(e);
    for (const auto& part : multipart->parts) {
      curl_mimepart* p = curl_mime_addpart(t->mime);
      curl_mime_name(p, part.name.c_str());
      if (auto* data = std::get_if<std::string>(&part.data)) {
        curl_mime_data(p, data->data(), data->size());
      } else {
        const auto& path = std::get<std::filesystem::path>(part.data);
        if (curl_mime_filedata(p, path.c_str()) != CURLE_OK) {
          return std::unexpected(HttpError{Kind::Builder,
                                           fmt::format("failed to open {}", path.string()),
                                           as_cause(IoError::from_errno(ENOENT))});
        }
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
  } else if (method == "GET") {
    set_custom_method = false;
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    set_custom_method = false;
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  if (has_body && method == "POST") set_custom_method = false;
  if (set_custom_method) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  return {};
}

// The header list as curl sends it.
void set_header_list(Response::Transfer& t, const Headers& all, const Request& request) {
  for (const auto& h : all)
    t.header_list = curl_slist_append(t.header_list, header_line(h).c_str());
  // curl would add a form content type and an Expect for large bodies; neither is ours to add.
  if (!all.contains("Content-Type") && !std::holds_alternative<MultipartBody>(request.body)) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  if (!all.contains("Expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
}

}  // namespace

std::expected<Response, HttpError> HttpClient::send(Request request) const {
  auto parts = split_url(request.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return std::unexpected(error_with_cause(
        Kind::Builder, fmt::format("builder error for url ({})", url_without_secrets(request.url)),
        "relative URL without a base or unsupported scheme"));
  }
  auto all = merged_headers(state_->options, request);
  if (!all) return std::unexpected(all.error());
  request.headers = std::move(*all);
  auto response = state_->transport->send(std::move(request));
  if (response) response->whole_body_bytes_ = state_->whole_body_bytes;
  return response;
}

namespace {

std::expected<Response, HttpError> CurlTransport::send(Request request) const {
  auto t = std::make_unique<Response::Transfer>();
  t->url_for_errors = url_without_secrets(request.url);

  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) {
    return std::unexpected(HttpError{Kind::Builder, "failed to create an HTTP transfer", nullptr});
  }
  set_transport(*t, *this, request);
  if (auto body = set_body(*t, request); !body) return std::unexpected(body.error());
  set_header_list(*t, request.headers, request);

  curl_multi_add_handle(t->multi, t->easy);
  t->pump([&] { return t->head_done; });
  if (!t->head_done && !(t->done && t->result == CURLE_OK)) return std::unexpected(t->error());

  const auto status = static_cast<std::uint16_t>(t->response_code());
  Headers headers = t->headers;
  char* effective = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::string url = effective != nullptr ? effective : request.url;
  return Response(status, std::move(headers), std::move(url), std::move(t));
}

}  // namespace

Response::Response(std::uint16_t status, Headers headers, std::string url,
                   std::unique_ptr<BodyStream> body)
    : body_(std::move(body)), status_(status), headers_(std::move(headers)), url_(std::move(url)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::expected<std::string, HttpError> Response::read_chunk() {
  if (!body_) return std::string();
  return body_->read_chunk();
}

std::expected<void, HttpError> Response::read_each(
    const std::function<bool(std::string_view)>& sink) {
  if (!body_) return {};
  return body_->read_each(sink);
}

std::expected<std::string, HttpError> Response::Transfer::read_chunk() {
  Transfer& t = *this;
  t.pump([&] { return !t.pending.empty(); });
  if (!t.pending.empty()) {
    std::string chunk = std::exchange(t.pending, std::string());
    // The next piece is likely as large: room for it up front spares regrowing while curl
    // appends.
    t.pending.reserve(chunk.size());
    return chunk;
  }
  if (t.done && t.result != CURLE_OK) return std::unexpected(t.error());
  return std::string();
}

std::expected<void, HttpError> Response::Transfer::read_each(
    const std::function<bool(std::string_view)>& sink) {
  Transfer& t = *this;
  // What came with the head first; then each piece as curl receives it, without a copy.
  if (!t.pending.empty()) {
    const bool more = sink(t.pending);
    t.pending.clear();
    if (!more) return {};
  }
  t.sink = &sink;
  t.pump([&] { return t.sink_stopped; });
  t.sink = nullptr;
  if (t.sink_stopped) return {};
  if (t.done && t.result != CURLE_OK) return std::unexpected(t.error());
  return {};
}

std::expected<std::string, HttpError> Response::bytes() {
  std::string out;
  for (;;) {
    auto chunk = read_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) {
      if (whole_body_bytes_) whole_body_bytes_->fetch_add(out.size(), std::memory_order_relaxed);
      return out;
    }
    if (chunk->size() > kWholeBodyLimit - out.size())
      return std::unexpected(HttpError{
          HttpError::Kind::Body,
          fmt::format("response body is larger than the limit of {} MiB", kWholeBodyLimit >> 20),
          {}});
    out += *chunk;
  }
}

std::expected<std::string, HttpError> Response::text() {
  auto raw = bytes();
  if (!raw) return std::unexpected(raw.error());
  return utf8_lossy(*raw);
}

std::expected<std::string, HttpError> Response::error_text() {
  auto body = read_error_body(false);
  if (!body) return std::unexpected(body.error());
  return body->shown();
}

std::expected<ErrorBody, HttpError> Response::error_body() {
  return read_error_body(true);
}

std::expected<ErrorBody, HttpError> Response::read_error_body(bool whole) {
  std::optional<std::uint64_t> declared;
  if (auto length = header("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) declared = n;
  }
  // Only a body wanted whole and not declared over the limit is kept whole; of any other,
  // the start that is shown, and with a declared length the remainder is known unread.
  const bool keep_all = whole && (!declared || *declared <= kWholeBodyLimit);
  ErrorBody out;
  // The body is held once: its buffer is sized ahead rather than regrown by doubling, which
  // copies it (pages not yet written cost no memory).
  if (keep_all && declared) out.kept.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    auto chunk = read_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    if (keep_all) {
      if (out.kept.size() + chunk->size() > out.kept.capacity() && out.kept.size() >= (1U << 20))
        out.kept.reserve(kWholeBodyLimit);
      out.kept.append(*chunk, 0, std::min(chunk->size(), kWholeBodyLimit - out.kept.size()));
    } else if (out.kept.size() <= kErrorBodyShown)
      out.kept.append(*chunk, 0, std::min(chunk->size(), kErrorBodyShown + 1 - out.kept.size()));
    out.total += chunk->size();
    if (!keep_all && declared && out.kept.size() > kErrorBodyShown && *declared >= out.total) {
      out.total = static_cast<std::size_t>(std::min<std::uint64_t>(*declared, SIZE_MAX));
      break;
    }
    if (out.total >= kWholeBodyLimit) {
      out.cut_short = true;
      // Of a body that cannot be read whole only its start is shown.
      if (out.kept.size() > kErrorBodyShown + 1) {
        out.kept.resize(kErrorBodyShown + 1);
        out.kept.shrink_to_fit();
      }
      break;
    }
  }
  return out;
}

std::string ErrorBody::shown() const {
  return shown_error_body(kept, total, cut_short, stderr_is_terminal());
}

std::optional<std::string> error_body_member(std::string_view whole_body, std::string_view key) {
  // Only the start that is shown is decoded: a body near the limit is not held twice.
  auto member = json_string_member_start(whole_body, key, kErrorBodyShown + 1);
  if (!member) return std::nullopt;
  return shown_error_body(member->start, member->size, false, stderr_is_terminal());
}

std::optional<std::string> error_body_member(const ErrorBody& body, std::string_view key) {
  if (!body.whole()) return std::nullopt;
  return error_body_member(body.kept, key);
}

std::string error_body_text(std::string_view text, bool terminal) {
  return field_for_terminal(text, terminal);
}

std::string error_body_text(std::string_view text) {
  return error_body_text(text, stderr_is_terminal());
}

std::string shown_error_body(std::string_view kept, std::size_t total, bool cut_short,
                             bool terminal) {
  if (total <= kErrorBodyShown) return error_body_text(utf8_lossy(kept), terminal);
  // Back off to the start of the character that straddles the cut; at most three
  // continuation bytes, so text that is not UTF-8 still keeps nearly all of its bytes.
  std::size_t cut = kErrorBodyShown;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  if ((static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) cut = kErrorBodyShown;
  kept = kept.substr(0, cut);
  const std::string shown = error_body_text(utf8_lossy(kept), terminal);
  if (cut_short) return fmt::format("{} \u2026 (more than {} more bytes)", shown, total - cut);
  return fmt::format("{} \u2026 ({} more bytes)", shown, total - cut);
}

}  // namespace qm::support
