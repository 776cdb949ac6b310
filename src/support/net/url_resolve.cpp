/*
 * Tries the reference as a URL of its own first, and only when that parse fails joins it to pieces
 * of the base and parses the result. The exits for an opaque path, a missing host or a scheme of
 * its own hand back the first parse's error, so the caller gets the reason for the text it passed.
 * Dot segments are not resolved here; the joined text goes to the parser as it is.
 */
#include "support/net/url_resolve.hpp"

#include <string>

#include "support/text/ascii.hpp"

namespace qm::support {

namespace {

// With a special base a backslash counts as a slash, so "\\host" is read like "//host".
bool is_slash(char c, bool special) {
  return c == '/' || (special && c == '\\');
}

std::string trim_controls(std::string_view s) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere.
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

std::string authority(const Url& base) {
  std::string out = base.scheme + "://";
  if (!base.username.empty() || !base.password.empty()) {
    out += base.username;
    if (!base.password.empty()) out += ":" + base.password;
    out += "@";
  }
  out += base.host.value_or("");
  if (base.port) out += ":" + std::to_string(*base.port);
  return out;
}

// The length of the scheme and its ":" that `ref` starts with; 0 when none.
std::size_t scheme_length(std::string_view ref) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (ref.empty() || !alpha(ref[0])) return 0;
  for (std::size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return i + 1;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

using ascii::lower;

}  // namespace

std::expected<Url, std::string> resolve_url(const Url& base, std::string_view raw) {
  auto absolute = parse_url_or_reason(raw);
  if (absolute) return absolute;
  if (base.has_opaque_path || !base.host) return absolute;
  std::string ref = trim_controls(raw);
  bool special = base.is_special();
  if (auto n = scheme_length(ref)) {
    // Only "http:x" against an http base is relative; any other scheme names a URL of its own.
    std::string_view rest = std::string_view(ref).substr(n);
    bool has_authority =
        rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special);
    if (!special || lower(ref.substr(0, n - 1)) != base.scheme || has_authority) return absolute;
    ref.erase(0, n);
  }
  std::string target;
  // Two slashes must be tested before one, or "//host/p" would be taken for a path on the base's
  // host.
  if (ref.size() >= 2 && is_slash(ref[0], special) && is_slash(ref[1], special)) {
    target = base.scheme + ":" + ref;
  } else if (!ref.empty() && is_slash(ref[0], special)) {
    target = authority(base) + ref;
  } else if (ref.empty()) {
    target = authority(base) + base.path() + (base.query ? "?" + *base.query : "");
  } else if (ref[0] == '?') {
    target = authority(base) + base.path() + ref;
  } else if (ref[0] == '#') {
    target = authority(base) + base.path() + (base.query ? "?" + *base.query : "") + ref;
  } else {
    std::string dir = "/";
    // Segments a, b, c and the reference "d" give "/a/b/d". Comparing i + 1 with the size, not i
    // with size - 1, keeps an empty path from wrapping around.
    for (std::size_t i = 0; i + 1 < base.path_segments.size(); ++i)
      dir += base.path_segments[i] + "/";
    target = authority(base) + dir + ref;
  }
  return parse_url_or_reason(target);
}

}  // namespace qm::support
