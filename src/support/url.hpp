#pragma once

// Parsing and serialising absolute URLs the way the WHATWG URL Standard does: scheme and
// host of special schemes lower-cased, default ports dropped, "." and ".." segments
// resolved, an empty path of a special URL written as "/".

#include <cstdint>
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

// Parses an absolute URL; nothing when the text is not one.
std::optional<Url> parse_url(std::string_view input);

// The URL text without its user information ("user:password@"), for showing: a password in
// a URL must never be printed. Text without an authority is returned as it is.
std::string url_without_userinfo(std::string_view url);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace qm::support
