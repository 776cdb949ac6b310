/*
 * Picks the proxy for a URL from environment variables read through a caller's lookup. The URL is
 * split by curl's parser, its scheme selects which variables are read, and the host is then tested
 * against the bypass list entry by entry. Hosts are lower-cased and stripped of brackets before
 * they are compared, and an address is compared as bytes, so different spellings of one IPv6
 * address match. No state is kept between calls.
 */
#include "support/net/proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstring>

#include "support/text/ascii.hpp"

namespace qm::support {
namespace {

using ascii::lower;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

// Tries IPv4 first, then IPv6, with or without brackets; a host name gives none, which is how
// callers tell names from addresses.
std::optional<Ip> parse_ip(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Compares the whole bytes, then the leading bits of the next one: for 20 bits, two bytes and then
// the mask 0xf0. `bits` must not exceed the address size.
bool prefix_equal(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < bits / 8; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  if (int rest = bits % 8; rest != 0) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((a.bytes[bits / 8] & mask) != (b.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, std::string_view host,
                   const std::optional<Ip>& host_ip) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parse_ip(entry.substr(0, slash));
    auto len_text = entry.substr(slash + 1);
    // A network never matches a host name, and IPv4 never matches IPv6.
    if (!net || !host_ip || net->family != host_ip->family || len_text.empty()) return false;
    int len = 0;
    for (char c : len_text) {
      // The bound stops `len` from overflowing on a long run of digits: 128 may still grow to
      // 1280, but a further digit is refused.
      if (c < '0' || c > '9' || len > 128) return false;
      len = len * 10 + (c - '0');
    }
    // A length of 0 matches every address of the family. The length is checked first because
    // `prefix_equal` would otherwise index past the address.
    return len <= net->bits() && prefix_equal(*net, *host_ip, len);
  }
  // Must come before the port is cut off below, which would turn "::1" into ":".
  if (auto ip = parse_ip(entry)) {
    return host_ip && ip->family == host_ip->family && ip->bytes == host_ip->bytes;
  }
  // A domain, perhaps with a port that we do not look at.
  if (auto colon = entry.rfind(':'); colon != std::string_view::npos)
    entry = entry.substr(0, colon);
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  while (entry.starts_with('.')) entry.remove_prefix(1);
  // "localhost." names the same host as "localhost"; the host's own dot is gone already.
  while (entry.ends_with('.')) entry.remove_suffix(1);
  // Entries such as "." or ":8080" have nothing left here and match no host.
  if (entry.empty()) return false;
  std::string domain = lower(entry);
  if (host == domain) return true;
  // The dot keeps the match on a label boundary: "example.com" matches "api.example.com" but not
  // "badexample.com".
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The first of the names that is set to a non-empty value.
std::optional<std::string> first_set(const EnvLookup& env,
                                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::string text(url);
  std::optional<UrlParts> out;
  // The flag accepts schemes that this curl build does not support itself.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts parts;
    auto get = [&](CURLUPart part, unsigned flags = 0) -> std::optional<std::string> {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
      // Copied because curl allocated the string, which is freed on the next line.
      std::string s(v);
      curl_free(v);
      return s;
    };
    auto scheme = get(CURLUPART_SCHEME);
    auto host = get(CURLUPART_HOST);
    if (scheme && host && !host->empty()) {
      parts.scheme = lower(*scheme);
      parts.host = lower(*host);
      if (parts.host.size() >= 2 && parts.host.front() == '[') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
      }
      if (auto port = get(CURLUPART_PORT)) {
        parts.port = static_cast<std::uint16_t>(std::stoul(*port));
      }
      parts.path = get(CURLUPART_PATH).value_or("/");
      parts.query = get(CURLUPART_QUERY);
      parts.user = get(CURLUPART_USER, CURLU_URLDECODE);
      parts.password = get(CURLUPART_PASSWORD, CURLU_URLDECODE);
      out = std::move(parts);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in) {
  std::string host = lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (host.ends_with('.')) host.pop_back();
  auto host_ip = parse_ip(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    auto entry = trim(no_proxy.substr(0, comma));
    // Without a comma the entry above took the whole rest, so the list becomes empty and the loop
    // ends.
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (!entry.empty() && entry_matches(entry, host, host_ip)) return true;
  }
  return false;
}

std::optional<std::string> proxy_for_url(std::string_view url, const EnvLookup& env) {
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::optional<std::string> proxy;
  if (parts->scheme == "https") {
    proxy = first_set(env, {"HTTPS_PROXY", "https_proxy"});
  } else if (parts->scheme == "http") {
    // Presence alone counts here, even with an empty value, unlike in `first_set`.
    bool cgi = env("REQUEST_METHOD").has_value();
    proxy = cgi ? first_set(env, {"http_proxy"}) : first_set(env, {"HTTP_PROXY", "http_proxy"});
  } else {
    return std::nullopt;
  }
  // Also reached in the CGI case when `http_proxy` is unset.
  if (!proxy) proxy = first_set(env, {"ALL_PROXY", "all_proxy"});
  if (!proxy) return std::nullopt;
  auto no_proxy = first_set(env, {"NO_PROXY", "no_proxy"});
  if (no_proxy && no_proxy_matches(*no_proxy, parts->host)) return std::nullopt;
  std::string value(trim(*proxy));
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

}  // namespace qm::support
