#pragma once

// Parsing and serialising absolute URLs the way the WHATWG URL Standard does: scheme and
// host of special schemes lower-cased, default ports dropped, "." and ".." segments
// resolved, an empty path of a special URL written as "/".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::support {

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: domain, dotted IPv4, "[v6]", or opaque host
  std::optional<std::uint16_t> port;  // never the scheme's default port
  bool has_opaque_path = false;
  std::string opaque_path;                 // when has_opaque_path
  std::vector<std::string> path_segments;  // otherwise; each already percent-encoded
  std::optional<std::string> query;        // without "?"
  std::optional<std::string> fragment;     // without "#"

  bool is_special() const;
  // The path as serialised ("/a/b", "/" for a special URL with an empty path).
  std::string path() const;
  // The port, or the scheme's default port when none is written.
  std::optional<std::uint16_t> port_or_default() const;
  // The whole URL (the standard's href).
  std::string serialize() const;
};

// Parses an absolute URL; nothing when the text is not one. The host of a special URL is
// mapped to ASCII as the standard maps it ("http://Bücher.test" has the host
// "xn--bcher-kva.test").
std::optional<Url> parse_url(std::string_view input);

// An absolute URL, or why the text is none: "relative URL without a base", "invalid IPv6
// address", "invalid port number", "empty host", a host name's own reason, ...
[[nodiscard]] std::expected<Url, std::string> parse_url_or_reason(std::string_view input);

// Why `input` is not an absolute URL, when its host is the reason (an invalid international
// domain name, for one); nothing when it parses or fails for another reason.
std::optional<std::string> url_host_error(std::string_view input);

// A domain name mapped to ASCII by UTS #46 the way the URL standard does (nontransitional,
// with the bidirectional and joiner rules; hyphens, STD3 rules and DNS lengths unchecked): lower
// case, and "xn--" labels for the others. An error text when it is no valid name or empty.
[[nodiscard]] std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

// The URL text without its user information ("user:password@"), for showing: a password in
// a URL must never be printed. The user information ends at the last "@" before the first "/"
// after "//", or for http, https, ws, wss and ftp after the colon and any slashes or
// backslashes, as a browser reads them. Text without an authority is returned as it is.
std::string url_without_userinfo(std::string_view url);

// The URL text for error texts: user information, query and fragment dropped, since each may
// hold a secret.
std::string url_without_secrets(std::string_view url);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace qm::support
