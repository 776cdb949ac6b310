#pragma once

// Proxy choice from the environment. We resolve it ourselves rather than let curl read the
// variables, so that the rule is ours and the same on every curl build: for each variable
// the upper-case name is read before the lower-case one, and an empty value counts as unset.
//
//   http URLs:  HTTP_PROXY, http_proxy, then ALL_PROXY, all_proxy
//   https URLs: HTTPS_PROXY, https_proxy, then ALL_PROXY, all_proxy
//   NO_PROXY, no_proxy: comma-separated hosts that bypass the proxy
//
// HTTP_PROXY (upper case) is ignored when REQUEST_METHOD is set, as in a CGI program, where
// it can come from a client's "Proxy:" request header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/env.hpp"

namespace qm::support {

struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // lower case; an IPv6 address without brackets
  std::optional<std::uint16_t> port;  // only when written in the URL
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded
};

// Parses an absolute URL with a scheme and a host; none when it cannot be parsed.
std::optional<UrlParts> split_url(std::string_view url);

// True when `host` is excluded by a NO_PROXY list. Entries: "*" (everything), a domain
// (matching itself and its subdomains; a leading "." or "*." is ignored, and so is a trailing
// "." on the entry and on the host), an IP address, or an IP network in CIDR form. Matching
// ignores letter case; a port in an entry is ignored.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The proxy URL to use for `url`, or none for a direct connection. A proxy given without a
// scheme gets "http://".
std::optional<std::string> proxy_for_url(std::string_view url, const EnvLookup& env);

}  // namespace qm::support
