/*
 * Turns URL text into a Url and back by the WHATWG rules, and strips credentials and other private
 * parts from URL text for display. Parsing trims the text, reads the scheme, cuts fragment and
 * query off the end, then splits the rest into authority and path in a way that depends on whether
 * the scheme is special. Hosts end as an IPv6, IPv4, domain or opaque form, each already
 * serialised, so writing a URL is plain joining. The public parsers share one worker and differ in
 * what they take from the notes it fills on failure. The display functions work on the raw text
 * without parsing, so they also serve text that is no valid URL.
 */
#include "support/net/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "support/crypto.hpp"
#include "support/text/ascii.hpp"
#include "support/text/icu.hpp"
#include "support/text/percent.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace {

// Upper case, so that escapes come out in one form: the bytes C3 A9 become "%C3%A9".
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
using ascii::lower;

// The comparison is case-sensitive, so callers pass a scheme that is already lower-cased. "file"
// counts as special but has no default port, and the parser gives it a branch of its own.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets of the standard, as predicates on one byte.
bool in_c0_control_set(unsigned char c) {
  // The upper bound takes in every byte from 0x80, so non-ASCII text is escaped under each set
  // built on this one. None of the sets holds '%', so escapes already in the input pass unchanged
  // and encoding twice gives the same text as encoding once.
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// '@', ':' and '/' are escaped here because serialize() writes the user information in front of
// the host: left raw, they would move the place where it is split when read again. The range '['
// to '^' stands for '[', '\', ']' and '^'.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <typename Pred>
std::string encode(std::string_view s, Pred in_set) {
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: with a signed char, 0xE9 would be negative and c >> 4 would index
  // before kHex.
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// '%' is not refused here, so an opaque host may keep its escapes; the domain check adds it.
bool is_forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// This is applied after percent-decoding, so a '%' seen here is a literal character of the name
// and not the start of an escape.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Gives at least one part, which lets callers use back() unchecked: "" yields one empty part and
// "1.2." yields "1", "2" and "". The parts are views into `s` and live no longer than its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? s.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero. A single "0" took neither prefix
  // branch and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap is 2^40 - 1: sixteen times that still fits 64 bits, and it lies above 2^32, the
    // largest limit parse_ipv4 compares with.
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; anything this big fails later
  }
  return v;
}

// Decides whether a domain must be read as IPv4. Once this is true, a failing parse_ipv4 makes the
// whole URL fail; the text does not fall back to being a name. One trailing dot is ignored.
bool ends_in_a_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

// Takes the text between the brackets and returns the canonical form with brackets. The pieces are
// filled from the left, a "::" gap is opened up afterwards, and the result is then written out.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // Index of the first piece after "::", or -1 while none was seen; a second "::" is refused by
  // this value.
  int compress = -1;
  std::size_t p = 0;
  // Yields -1 past the end, so looking ahead needs no bounds check. The cast keeps bytes from 0x80
  // up positive, so that they are not taken for the end.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? (unsigned char)in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap takes up one zero piece at once, so "::" stands for at least one piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Text is left over although all eight pieces are filled; this also keeps the index into
    // `address` in range.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // Four digits at most, so the value fits 16 bits. The fifth digit of "12345" is neither '.'
    // nor ':' and fails below.
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal part of a dotted IPv4 tail, so step
      // back and read them again. The tail fills two pieces, hence at most six may come before it.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(at(p))) return std::nullopt;
        while (at(p) != -1 && is_digit(at(p))) {
          int number = at(p) - '0';
          // -1 means that no digit was read yet, which tells a missing number from a zero. A zero
          // followed by another digit, as in "01", is refused.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a piece: 1.2 becomes 0x0102. The piece advances after the second
        // and the fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In "1::" the next character is the second colon,
      // which the top of the loop takes as the gap.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end, leaving zeros in between. For "::1" the 1 was
    // stored at index 1 with compress 1 and piece 2, so one swap puts it at index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly longer, so the earlier of two equal runs stays, and since best_len starts at 1 a
    // lone zero is never chosen.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Inside the address the piece before has already written one colon, so one more completes
      // the "::"; at the start both are needed. 1:0:0:0:0:0:0:1 gives "1:" + ":" + "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Why a parse failed: `host` only when the host name is the reason (as `url_host_error`
// reports it), `reason` for every failure.
struct ParseNotes {
  std::optional<std::string> host;
  std::string reason;

  // Records the reason and returns an empty optional of the caller's type, so a failure is one
  // return statement.
  template <typename T>
  std::optional<T> fail(std::string why) {
    reason = std::move(why);
    return std::nullopt;
  }
  std::optional<std::string> fail_host(std::string why) {
    // Copied, because `why` is moved into `reason` on the next line.
    host = why;
    return fail<std::string>(std::move(why));
  }
};

// Returns the serialised host. A domain that cannot be mapped or holds a forbidden character sets
// both notes; bad IP addresses and opaque hosts set only the reason, so url_host_error() stays
// silent about them.
std::optional<std::string> parse_host(std::string_view input, bool special, ParseNotes& notes) {
  if (!input.empty() && input.front() == '[') {
    std::optional<std::string> v6;
    // A lone "[" does not end in ']', so the length is at least 2 here and the subtraction cannot
    // wrap.
    if (input.back() == ']') v6 = parse_ipv6(input.substr(1, input.size() - 2));
    return v6 ? v6 : notes.fail<std::string>("invalid IPv6 address");
  }
  if (!special) {
    for (unsigned char c : input) {
      if (is_forbidden_host_char(c)) return notes.fail<std::string>("invalid domain character");
    }
    return encode(input, in_c0_control_set);
  }
  // Escapes are decoded before mapping, so "ex%61mple.test" and "example.test" give the same host.
  auto domain = domain_to_ascii(percent_decode(input));
  if (!domain) return notes.fail_host(std::move(domain.error()));
  for (unsigned char c : *domain) {
    if (is_forbidden_domain_char(c))
      return notes.fail_host(
          fmt::format("the host name '{}' holds a character that no host name can hold", *domain));
  }
  // Tested on the mapped name, so that digits written as escapes or as full-width characters are
  // also recognised as an address.
  if (!ends_in_a_number(*domain)) return std::move(*domain);
  auto v4 = parse_ipv4(*domain);
  return v4 ? v4 : notes.fail<std::string>("invalid IPv4 address");
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Appends the segments of `s`, resolving dot segments on the way: "/a/b/../c" gives "a" and "c".
void parse_path(std::string_view s, bool special, std::vector<std::string>& segments) {
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (s.empty()) {
    if (special) segments.emplace_back();
    return;
  }
  // Only the first separator goes, since each segment is written with its own "/"; "/" alone still
  // leaves one empty segment.
  if (is_sep(s.front())) s.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < s.size() && !is_sep(s[end])) ++end;
    std::string_view buffer = s.substr(start, end - start);
    bool at_end = end >= s.size();
    if (is_double_dot(buffer)) {
      // At the root there is nothing to remove, so "/../a" is "/a".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a folder, and the empty segment keeps its slash: "/a/b/.."
      // becomes "/a/".
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(encode(buffer, in_path_set));
    }
    if (at_end) break;
    start = end + 1;
  }
}

// Parses "userinfo@host:port" into the URL; false on failure.
bool parse_authority(std::string_view auth, Url& url, bool special, ParseNotes& notes) {
  // `url.scheme` must be set before this runs, as the port is compared with its default. On
  // failure `url` may be half filled, and the caller drops it.
  auto fail = [&](const char* why) {
    notes.reason = why;
    return false;
  };
  // The last '@' divides, so a raw one may stand in the password: "u:p@q@h" gives the password
  // "p%40q" and the host "h".
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = auth.substr(0, at);
    auto colon = cred.find(':');
    url.username = encode(cred.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      url.password = encode(cred.substr(colon + 1), in_userinfo_set);
    }
    auth = auth.substr(at + 1);
    if (auth.empty()) return fail("empty host");
  }
  std::string_view host_text = auth;
  std::optional<std::string_view> port_text;
  // Colons between brackets belong to an IPv6 address; the first one outside them starts the port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    if (auth[i] == ':' && !in_brackets) {
      host_text = auth.substr(0, i);
      port_text = auth.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) {
    if (special || port_text || !url.username.empty() || !url.password.empty())
      return fail("empty host");
    url.host = std::string();
    return true;
  }
  auto host = parse_host(host_text, special, notes);
  if (!host) return false;
  url.host = std::move(*host);
  // A colon with nothing after it is accepted as no port.
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (unsigned char c : *port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      port = port * 10 + (c - '0');
      // Checked after each digit, so a long run of digits fails before it could overflow.
      if (port > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::string Url::path() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // The slash comes before each segment, so a last empty segment gives the trailing one: "a" and
  // "" make "/a/".
  for (const auto& s : path_segments) out += "/" + s;
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments.front().empty()) {
    // Without a host, a path starting with "//" would be read back as an authority. Segments ""
    // and "x" are therefore written "foo:/.//x", which parses to the same segments.
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {
// Every failing path sets notes.reason, which parse_url_or_reason() hands on; notes.host is left
// empty unless a domain name was refused.
std::optional<Url> parse_url_noting(std::string_view raw, ParseNotes& notes);
}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
  ParseNotes ignored;
  return parse_url_noting(raw, ignored);
}

std::optional<std::string> url_host_error(std::string_view raw) {
  ParseNotes notes;
  if (parse_url_noting(raw, notes)) return std::nullopt;
  return notes.host;
}

std::expected<Url, std::string> parse_url_or_reason(std::string_view raw) {
  ParseNotes notes;
  auto url = parse_url_noting(raw, notes);
  if (!url) return std::unexpected(std::move(notes.reason));
  return std::move(*url);
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // Plain ASCII names without an "xn--" label need nothing but lower case (the standard's
  // own shortcut), which keeps the Unicode tables out of the common case.
  bool plain = true;
  for (std::size_t start = 0; start <= domain.size() && plain;) {
    auto dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    // The prefix is matched in either case. Such a label goes through ICU even when the name is
    // ASCII, because its encoded content has to be validated.
    plain = !(label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
              label[2] == '-' && label[3] == '-');
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (unsigned char c : domain) plain = plain && c < 0x80;
  std::string out;
  if (plain) {
    out.reserve(domain.size());
    for (char c : domain) out += lower(c);
  } else {
    // UTS #46 as the URL standard asks for it: nontransitional, bidirectional and joiner
    // rules checked; hyphen placement, STD3 rules and DNS lengths are not.
    static UIDNA* const idna = [] {
      // Runs once, on the first name that needs it, and the handle is kept for the process. A
      // failed open is kept as well, so all later names that need the mapping get the error below.
      UErrorCode status = U_ZERO_ERROR;
      UIDNA* made = icu().idna_open_uts46(
          UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
      return U_SUCCESS(status) ? made : nullptr;
    }();
    // ICU reports these errors whatever options it was opened with, so they are masked out of its
    // result.
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Named in messages as far as it is text.
    std::string shown(domain.substr(0, utf8_valid_up_to(domain)));
    // The size bound keeps both the length and the buffer size of four times that plus 64 within
    // the int32_t that ICU takes.
    if (idna == nullptr || domain.size() > 0x7FFFFFF) {
      return std::unexpected(fmt::format("the host name '{}' could not be mapped to ASCII", shown));
    }
    out.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = icu().idna_name_to_ascii_utf8(idna, domain.data(),
                                                static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
      // On overflow ICU returns the length it needs, so the second attempt has a buffer that fits.
      // An overflow on that attempt counts as a failure.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
        return std::unexpected(
            fmt::format("the host name '{}' is not a valid international domain name", shown));
      }
      out.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  // Reached by an empty input, which takes the ASCII shortcut, and by names whose characters the
  // mapping all drops, such as a lone soft hyphen.
  if (out.empty()) return std::unexpected(std::string("the host name is empty"));
  return out;
}

namespace {

std::optional<Url> parse_url_noting(std::string_view raw, ParseNotes& notes) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // `rest` and `query_text` below are views into this string, so it must outlive them; the fields
  // of `url` own their text.
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t i = 0;
  // "example.test/a" fails the colon test below, but "localhost:80" passes as the scheme
  // "localhost" with the opaque path "80".
  if (input.empty() || !is_alpha(input[0])) return notes.fail<Url>("relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    url.scheme += lower(input[i]);
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return notes.fail<Url>("relative URL without a base");
  std::string_view rest = std::string_view(input).substr(i + 1);

  // Fragment and query come off the end first; neither can hold the other's delimiter
  // before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query_text;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query_text = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  // Needs the complete, lower-cased scheme; the backslash counts as a separator only for special
  // ones.
  bool special = url.is_special();
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (url.scheme == "file") {
    url.host = std::string();
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_sep(rest[end])) ++end;
      std::string_view host_text = rest.substr(0, end);
      if (!host_text.empty()) {
        // The text goes to parse_host whole, without a split into user information and port, so an
        // '@' or a port here makes the URL fail.
        auto host = parse_host(host_text, true, notes);
        if (!host) return std::nullopt;
        url.host = *host == "localhost" ? std::string() : *host;
      }
      rest = rest.substr(end);
    }
    parse_path(rest, true, url.path_segments);
    if (url.path_segments.empty()) url.path_segments.emplace_back();
  } else if (special) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    if (!parse_authority(rest.substr(0, end), url, true, notes)) return std::nullopt;
    parse_path(rest.substr(end), true, url.path_segments);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    if (!parse_authority(rest.substr(0, end), url, false, notes)) return std::nullopt;
    parse_path(rest.substr(end), false, url.path_segments);
  } else if (rest.starts_with("/")) {
    // The host stays unset, so "foo:/a" is written back without "//".
    parse_path(rest, false, url.path_segments);
  } else {
    // Text such as "mailto:a@b" is kept as one piece: no segments, no dot resolution, and only
    // control and non-ASCII bytes escaped.
    url.has_opaque_path = true;
    url.opaque_path = encode(rest, in_c0_control_set);
  }

  if (query_text) {
    url.query =
        special ? encode(*query_text, in_special_query_set) : encode(*query_text, in_query_set);
  }
  return url;
}

// Where the authority of `url` starts, if it has one. A special scheme other than "file" has
// one however many slashes or backslashes follow its colon ("http:u:p@h" and "http:///u:p@h"
// are "http://u:p@h/" to a browser); any other scheme only after "//".
std::optional<std::size_t> authority_start(std::string_view url) {
  // A browser skips leading controls and spaces.
  std::size_t from = 0;
  while (from < url.size() && static_cast<unsigned char>(url[from]) <= 0x20) ++from;
  const auto colon = url.find(':', from);
  if (colon != std::string_view::npos && colon > from) {
    // Lower-cased because this is raw text, where "HTTP:" has to match too.
    const std::string scheme = ascii::lower(url.substr(from, colon - from));
    if (is_special_scheme(scheme) && scheme != "file")
      return std::min(url.find_first_not_of("/\\", colon + 1), url.size());
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  return scheme_end + 3;
}

}  // namespace

std::string url_without_userinfo(std::string_view url) {
  const auto start = authority_start(url);
  if (!start) return std::string(url);
  const auto authority = *start;
  // The user information may itself hold a raw "?" or "#" ("https://u:p#w@h"), so only a "/"
  // bounds it: everything up to the last "@" before the first "/" goes, even when that hides
  // an "@" that was meant as part of a query or fragment.
  auto authority_end = url.find('/', authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

std::string url_without_secrets(std::string_view url) {
  auto shown = url_without_userinfo(url);
  // With neither character present the position is clamped to the size, where erase() does
  // nothing; npos itself would make it throw.
  shown.erase(std::min(shown.find_first_of("?#"), shown.size()));
  return shown;
}

}  // namespace qm::support
