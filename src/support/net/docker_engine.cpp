#include "support/net/docker_engine.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "support/crypto.hpp"
#include "support/fs/read_file.hpp"
#include "support/json/json.hpp"
#include "support/json/json_write.hpp"
#include "support/net/http.hpp"
#include "support/net/url.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

using nlohmann::json;

std::string DockerError::debug() const {
  std::string out = fmt::format("DockerError {{ message: {} }}", debug_quote(message));
  for (auto c = cause; c; c = c->source) out += fmt::format("\n  caused by: {}", c->text);
  return out;
}

DockerError docker_stream_error(std::string_view message) {
  return DockerError{fmt::format("Docker stream error: {}", message), nullptr};
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

namespace {

std::optional<std::pair<int, int>> parse_version(std::string_view v) {
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int major = 0, minor = 0;
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (a.ec != std::errc() || a.ptr != v.data() + dot || b.ec != std::errc() ||
      b.ptr != v.data() + v.size()) {
    return std::nullopt;
  }
  return std::pair{major, minor};
}

}  // namespace

std::string lower_api_version(std::string_view ours, std::string_view engine) {
  auto a = parse_version(ours);
  auto b = parse_version(engine);
  if (!a || !b || *a <= *b) return std::string(ours);
  return fmt::format("{}.{}", b->first, b->second);
}

struct DockerEngine::Transport {
  std::optional<std::string> socket;  // a Unix socket, else TCP to `base_url`
  std::optional<DockerTls> tls;       // set for TCP in TLS (`base_url` is https)
  std::string base_url;
  std::string address;  // for error texts
  DockerOptions options;
};

namespace {

struct Exchange {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // A body that is not streamed only ever serves an error text: it is kept whole up to a
  // limit, so that its JSON "message" can be read, and counted beyond. One declared over the
  // limit is not read past the start that is shown: its length is known.
  std::string body;
  std::size_t body_size = 0;
  bool body_cut_short = false;  // counting stopped at kWholeBodyLimit
  bool body_known = false;      // kept start and declared length are all that is needed

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// A line of the engine's stream in an error text: at most its first 200 bytes, cut at a
// character boundary, as one escaped field of the line; " … ({n} more bytes)" when more follows.
std::string shown_line(std::string_view line) {
  constexpr std::size_t kShown = 200;
  std::size_t cut = std::min(line.size(), kShown);
  if (cut < line.size()) {
    // Back off to the start of the character that straddles the cut (at most three bytes).
    std::size_t at = cut;
    for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80; ++i)
      --at;
    if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80) cut = at;
  }
  std::string shown = escape_field(utf8_lossy(line.substr(0, cut)));
  if (cut < line.size()) shown += fmt::format(" \u2026 ({} more bytes)", line.size() - cut);
  return shown;
}

struct Call {
  const DockerEngine::Transport* transport = nullptr;
  const DockerMessageSink* sink = nullptr;
  Exchange ex;
  bool head_done = false;
  bool stopped = false;  // the sink asked to stop
  bool timed_out = false;
  std::optional<DockerError> decode_error;
  // An exception thrown inside a callback (a failed allocation, or the sink's own): thrown
  // again once curl's frames are left, which an exception must not cross.
  std::exception_ptr failure;
  std::string pending;  // an unfinished stream line
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  bool streaming() const { return sink != nullptr && ex.status >= 200 && ex.status < 300; }

  // One JSON message per line ("\n" or "\r\n"); blank lines are skipped.
  bool feed_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) return true;
    // Engines repeat keys now and then; the last one wins, as in the Docker CLI.
    auto message = parse_json(line, {.allow_duplicate_keys = true});
    if (!message) {
      // JSON past the bounds on its values is said as such; anything else is no JSON at all.
      const std::string why = message.error().text();
      if (why.starts_with("recursion limit exceeded") || why.starts_with("values would take")) {
        decode_error = DockerError{
            fmt::format("failed to decode a Docker stream message: {}: {}", why, shown_line(line)),
            nullptr};
      } else {
        decode_error = DockerError{
            fmt::format("the Docker engine sent a line that is not JSON: {}", shown_line(line)),
            nullptr};
      }
      return false;
    }
    if (!(*sink)(*message)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // Lines that end inside `data` are read where they lie and only an unfinished one is kept,
  // so each byte is looked at once; a line may not outgrow kDockerMaxStreamLine.
  bool feed(std::string_view data) {
    for (;;) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (pending.size() + piece.size() > kDockerMaxStreamLine) {
        decode_error = DockerError{
            fmt::format("a Docker stream message is longer than {} bytes", kDockerMaxStreamLine),
            nullptr};
        return false;
      }
      if (nl == std::string_view::npos) {
        pending.append(data);
        return true;
      }
      data.remove_prefix(nl + 1);
      if (pending.empty()) {
        if (!feed_line(piece)) return false;
        continue;
      }
      std::string line = std::exchange(pending, std::string());
      line.append(piece);
      if (!feed_line(line)) return false;
    }
  }

  std::optional<std::uint64_t> declared;  // the body's Content-Length
  bool body_started = false;

  // Keeps a body that is not streamed, up to a limit, holding it once: its buffer is sized
  // ahead rather than regrown by doubling (pages not yet written cost no memory).
  bool keep(std::string_view data) {
    if (!body_started) {
      body_started = true;
      if (auto length = ex.header("content-length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        if (ec == std::errc() && end == length->data() + length->size()) declared = n;
      }
      if (declared && *declared <= kWholeBodyLimit)
        ex.body.reserve(static_cast<std::size_t>(*declared));
    }
    if (declared && *declared > kWholeBodyLimit) {
      ex.body.append(
          data.substr(0, kErrorBodyShown + 1 - std::min(ex.body.size(), kErrorBodyShown + 1)));
      ex.body_size += data.size();
      if (ex.body.size() <= kErrorBodyShown) return true;
      ex.body_size = static_cast<std::size_t>(std::min<std::uint64_t>(*declared, SIZE_MAX));
      ex.body_known = true;
      return false;
    }
    if (ex.body.size() + data.size() > ex.body.capacity() && ex.body.size() >= (1u << 20))
      ex.body.reserve(kWholeBodyLimit);
    ex.body.append(data.substr(0, kWholeBodyLimit - ex.body.size()));
    ex.body_size += data.size();
    if (ex.body_size < kWholeBodyLimit) return true;
    ex.body_cut_short = true;
    // Of a body that cannot be read whole only its start is shown.
    ex.body.resize(kErrorBodyShown + 1);
    ex.body.shrink_to_fit();
    return false;
  }
};

size_t engine_header(Call* call, char* data, size_t size, size_t n) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    call->ex.headers.clear();
    const auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos)
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), status);
    call->ex.status = status;
  } else if (line == "\r\n" || line == "\n") {
    if (call->ex.status >= 200) call->head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = ascii::lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    call->ex.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

size_t engine_body(Call* call, char* data, size_t size, size_t n) {
  const std::string_view chunk(data, size * n);
  if (call->streaming()) return call->feed(chunk) ? chunk.size() : 0;
  return call->keep(chunk) ? chunk.size() : 0;
}

// Runs a callback's work; what it throws is kept and the transfer aborted with `failed`.
template <typename R, typename F>
R engine_guarded(void* user, R failed, F f) {
  auto* call = static_cast<Call*>(user);
  try {
    return f(call);
  } catch (...) {
    call->failure = std::current_exception();
    return failed;
  }
}

size_t on_engine_header(char* data, size_t size, size_t n, void* user) {
  return engine_guarded(user, size_t{0},
                        [&](Call* call) { return engine_header(call, data, size, n); });
}

size_t on_engine_body(char* data, size_t size, size_t n, void* user) {
  return engine_guarded(user, size_t{0},
                        [&](Call* call) { return engine_body(call, data, size, n); });
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  if (!call->head_done &&
      std::chrono::steady_clock::now() - call->start > call->transport->options.head_timeout) {
    call->timed_out = true;
    return 1;
  }
  return 0;
}

// A limit in seconds as a message names it: "120" for whole seconds, "0.3" or "1.25" for the
// rest, so that a limit below a second is not called 0.
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}", limit.count() / 1000);
  std::string text = fmt::format("{:.3f}", static_cast<double>(limit.count()) / 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

struct EngineRequest {
  std::string method;
  std::string target;  // path and query, after the version prefix
  std::vector<std::string> headers;
  std::optional<std::string> body;
};

std::expected<Exchange, DockerError> perform(const DockerEngine::Transport& t,
                                             const EngineRequest& r, const DockerMessageSink* sink,
                                             bool* stopped = nullptr) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy)
    return std::unexpected(
        DockerError{"failed to set up a connection to the Docker engine", nullptr});
  CURL* e = easy.get();
  Call call;
  call.transport = &t;
  call.sink = sink;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const std::string url = t.base_url + r.target;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // As built, dot segments included, as the Docker CLI sends it.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, t.tls ? "https" : "http");
  if (t.tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The engine's CA alone, as the Docker CLI trusts it: not the system's roots as well.
    // The bytes are those read when the options were made; curl copies them (and never
    // writes to them, which its struct's non-const pointer does not say).
    curl_blob ca{const_cast<char*>(t.tls->ca_pem.data()), t.tls->ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    if (t.tls->cert_pem && t.tls->key_pem) {
      curl_blob cert{const_cast<char*>(t.tls->cert_pem->data()), t.tls->cert_pem->size(),
                     CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(t.tls->key_pem->data()), t.tls->key_pem->size(),
                    CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      // An encrypted key gets an empty passphrase, so that it fails to load as the Docker
      // CLI's does: without one, curl (7.88) takes the length of a null passphrase for a key
      // given as bytes, and OpenSSL would otherwise ask for it on the terminal.
      curl_easy_setopt(e, CURLOPT_KEYPASSWD, "");
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_engine_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_engine_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.options.head_timeout.count()));
  if (t.socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, t.socket->c_str());
  if (r.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_slist* list = nullptr;
  for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  if (!r.body) list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list,
                                                                          curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(e);
  if (call.failure) std::rethrow_exception(call.failure);
  if (call.stopped) {
    if (stopped) *stopped = true;
    return std::move(call.ex);
  }
  if (call.decode_error) return std::unexpected(*call.decode_error);
  if (call.ex.body_cut_short || call.ex.body_known) return std::move(call.ex);
  if (call.timed_out) {
    return std::unexpected(
        DockerError{fmt::format("no response from the Docker engine at {} within {} s", t.address,
                                seconds_text(t.options.head_timeout)),
                    nullptr});
  }
  if (rc != CURLE_OK) {
    const std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    auto cause = std::make_shared<const Cause>(Cause{detail, debug_quote(detail), nullptr});
    if (call.head_done) {
      return std::unexpected(
          DockerError{fmt::format("error reading the Docker engine's reply: {}", detail), cause});
    }
    return std::unexpected(DockerError{
        fmt::format("error sending request to the Docker engine at {}: {}", t.address, detail),
        cause});
  }
  if (call.streaming() && !call.pending.empty()) {
    const std::string rest = std::exchange(call.pending, std::string());
    if (!call.feed_line(rest)) {
      if (call.stopped) {
        if (stopped) *stopped = true;
        return std::move(call.ex);
      }
      return std::unexpected(*call.decode_error);
    }
  }
  return std::move(call.ex);
}

// The engine's own words for a refused request: its JSON "message", else the body's text.
DockerError status_error(Exchange&& ex) {
  const ErrorBody body{std::move(ex.body), ex.body_size, ex.body_cut_short};
  std::string message;
  if (auto member = error_body_member(body, "message")) {
    message = std::move(*member);
  } else if (ex.body_size > kErrorBodyShown) {
    message = body.shown();
  } else {
    message = is_valid_utf8(body.kept) ? body.kept : std::string("(unreadable response)");
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (message.empty()) message = "(empty response)";
  return DockerError{fmt::format("Docker responded with status code {}: {}", ex.status, message),
                     nullptr};
}

std::expected<std::string, DockerError> image_segment(std::string_view value) {
  auto segment = path_segment(value);
  if (!segment)
    return std::unexpected(
        DockerError{fmt::format("invalid image reference '{}'", value), nullptr});
  return std::move(*segment);
}

// Whether the authority of a TCP address ("[user[:pw]@]host[:port][/path]") names a port.
bool has_port(std::string_view address) {
  std::string_view authority = address.substr(0, address.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority.remove_prefix(close + 1);
  }
  const auto colon = authority.rfind(':');
  return colon != std::string_view::npos && colon + 1 < authority.size();
}

// Whether the port an address names (see has_port) is one a connection can go to: 1 to 65535,
// in decimal.
bool valid_port(std::string_view address) {
  std::string_view authority = address.substr(0, address.find('/'));
  const std::string_view port = authority.substr(authority.rfind(':') + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The address with `port` after its host; an empty port ("host:") is replaced.
std::string with_port(std::string address, int port) {
  const auto slash = address.find('/');
  std::size_t end = slash == std::string::npos ? address.size() : slash;
  if (end > 0 && address[end - 1] == ':') address.erase(--end, 1);
  address.insert(end, fmt::format(":{}", port));
  return address;
}

}  // namespace

std::expected<DockerEngine, DockerError> DockerEngine::connect(
    std::optional<std::string> docker_host, DockerOptions options) {
  // Set but empty is unset, as the Docker CLI takes it.
  if (docker_host && (docker_host->empty() || !is_valid_utf8(*docker_host))) docker_host.reset();
  const std::string host = docker_host.value_or("unix:///var/run/docker.sock");
  auto t = std::make_shared<Transport>();
  t->options = options;
  if (host.starts_with("unix://")) {
    const std::string path = host.substr(7);
    if (path.empty())
      return std::unexpected(DockerError{fmt::format("Socket path is missing: {}", host), nullptr});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(DockerError{fmt::format("Socket not found: {}", path), nullptr});
    }
    t->socket = path;
    t->base_url = "http://docker";
    t->address = host;
  } else if (host.starts_with("tcp://") || host.starts_with("http://")) {
    std::string address = host.starts_with("tcp://") ? host.substr(6) : host;
    if (address.starts_with("http://")) address = address.substr(7);
    while (!address.empty() && address.back() == '/') address.pop_back();
    t->tls = options.tls;
    if (!has_port(address)) {
      address = with_port(std::move(address), t->tls ? 2376 : 2375);
    } else if (!valid_port(address)) {
      // Port 0 would reach no engine (and curl takes it for the scheme's own).
      return std::unexpected(
          DockerError{fmt::format("Invalid port in {}: a port is a number from 1 to 65535",
                                  url_without_userinfo(host)),
                      nullptr});
    }
    t->base_url = (t->tls ? "https://" : "http://") + address;
    // Error texts show the address without a user name and password it may carry.
    t->address = url_without_userinfo("tcp://" + address).substr(6);
  } else {
    return std::unexpected(DockerError{
        fmt::format("URI scheme is not supported: {}", url_without_userinfo(host)), nullptr});
  }
  return DockerEngine(std::move(t));
}

std::expected<std::optional<DockerTls>, DockerError> docker_tls_from_env(const EnvLookup& env) {
  // DOCKER_TLS asks for TLS without checking the engine; it is checked all the same, since the
  // registry credentials must reach no one else.
  const auto asked = [&](const char* name) {
    const auto v = env(name);
    return v && !v->empty();
  };
  if (!asked("DOCKER_TLS_VERIFY") && !asked("DOCKER_TLS")) return std::optional<DockerTls>();
  std::string dir;
  if (auto p = env("DOCKER_CERT_PATH"); p && !p->empty()) {
    dir = *p;
  } else if (auto c = env("DOCKER_CONFIG"); c && !c->empty()) {
    dir = *c;
  } else if (auto h = env("HOME"); h && !h->empty()) {
    dir = *h + "/.docker";
  } else {
    return std::unexpected(DockerError{
        "TLS was asked for, but neither DOCKER_CERT_PATH nor HOME names the directory of ca.pem",
        nullptr});
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  DockerTls tls;
  const std::string ca = dir + "/ca.pem";
  auto ca_pem = read_file(ca, kDockerTlsFileLimit);
  if (!ca_pem)
    return std::unexpected(DockerError{
        fmt::format("could not read the CA certificate {}: {}", ca, ca_pem.error().text()),
        nullptr});
  tls.ca_pem = std::move(*ca_pem);
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  // Either file may be absent (then neither is used); any other failure is named.
  std::optional<std::string> pems[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& f = i == 0 ? cert : key;
    auto read = read_file(f, kDockerTlsFileLimit);
    if (read) {
      pems[i] = std::move(*read);
    } else if (!is_absent(read.error())) {
      return std::unexpected(
          DockerError{fmt::format("could not read {}: {}", f, read.error().text()), nullptr});
    }
  }
  const bool has_cert = pems[0].has_value();
  const bool has_key = pems[1].has_value();
  if (has_cert != has_key)
    return std::unexpected(DockerError{
        fmt::format("{} has no matching {}", has_cert ? cert : key, has_cert ? key : cert),
        nullptr});
  tls.cert_pem = std::move(pems[0]);
  tls.key_pem = std::move(pems[1]);
  return std::optional<DockerTls>(std::move(tls));
}

std::expected<void, DockerError> DockerEngine::ping() {
  auto ex = perform(*transport_, EngineRequest{"GET", "/_ping", {}, std::nullopt}, nullptr);
  if (!ex) return std::unexpected(ex.error());
  if (ex->status < 200 || ex->status >= 300) return std::unexpected(status_error(std::move(*ex)));
  if (auto v = ex->header("api-version")) version_ = lower_api_version(kDockerApiVersion, *v);
  return {};
}

std::expected<void, DockerError> DockerEngine::build(std::string_view reference,
                                                     std::string context,
                                                     const std::optional<json>& registry_config,
                                                     const DockerMessageSink& sink) {
  EngineRequest r{"POST",
                  fmt::format("/v{}/build?dockerfile=Dockerfile&t={}", version_,
                              encode_query_component(reference)),
                  {"Content-Type: application/x-tar"},
                  std::move(context)};
  if (registry_config)
    r.headers.push_back("X-Registry-Config: " + base64url_encode(compact_json(*registry_config)));
  auto ex = perform(*transport_, r, &sink);
  if (!ex) return std::unexpected(ex.error());
  if (ex->status < 200 || ex->status >= 300) return std::unexpected(status_error(std::move(*ex)));
  return {};
}

std::expected<void, DockerError> DockerEngine::tag(std::string_view source, std::string_view repo,
                                                   std::string_view tag) {
  auto segment = image_segment(source);
  if (!segment) return std::unexpected(segment.error());
  EngineRequest r{"POST",
                  fmt::format("/v{}/images/{}/tag?repo={}&tag={}", version_, *segment,
                              encode_query_component(repo), encode_query_component(tag)),
                  {},
                  std::nullopt};
  auto ex = perform(*transport_, r, nullptr);
  if (!ex) return std::unexpected(ex.error());
  if (ex->status < 200 || ex->status >= 300) return std::unexpected(status_error(std::move(*ex)));
  return {};
}

std::expected<void, DockerError> DockerEngine::push(std::string_view repository,
                                                    std::string_view tag, const json& auth,
                                                    const DockerMessageSink& sink) {
  auto segment = image_segment(repository);
  if (!segment) return std::unexpected(segment.error());
  EngineRequest r{
      "POST",
      fmt::format("/v{}/images/{}/push?tag={}", version_, *segment, encode_query_component(tag)),
      {"X-Registry-Auth: " + base64url_encode(compact_json(auth))},
      std::nullopt};
  auto ex = perform(*transport_, r, &sink);
  if (!ex) return std::unexpected(ex.error());
  if (ex->status < 200 || ex->status >= 300) return std::unexpected(status_error(std::move(*ex)));
  return {};
}

}  // namespace qm::support
