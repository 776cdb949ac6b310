/*
 * Turns bytes into percent-escaped text and back, one byte at a time, without regard to
 * characters. The two encoders differ in which bytes they leave bare and in how they write a
 * space, and share one escape writer. Pairs are encoded before they are joined and split before
 * they are decoded, so a "&" or "=" inside a value cannot be taken for a separator.
 */
#include "support/text/percent.hpp"

#include "support/crypto.hpp"

namespace qm::support {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_unreserved(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// `c` is unsigned, so both halves index 0 to 15: "/" is 0x2F and gives "%2F".
void push_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      push_escaped(out, c);
    }
  }
  return out;
}

std::expected<std::string, SegmentRefusal> path_segment(std::string_view text) {
  if (text.empty()) return std::unexpected(SegmentRefusal::Empty);
  // Encoding would leave both as they are, since "." is unreserved; "..." passes.
  if (text == "." || text == "..") return std::unexpected(SegmentRefusal::Dots);
  return encode_path_segment(text);
}

std::string encode_query_component(std::string_view text) {
  return encode_path_segment(text);
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      push_escaped(out, c);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least its "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%4" that ends the text fails the bound and is copied. Decoded output is not scanned
    // again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    // Done before the escapes are decoded, so that a "%2B" still comes out as a real "+".
    if (c == '+') c = ' ';
  }
  return percent_decode(plus);
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // Later "=" signs stay in the value: "a=b=c" gives "a" and "b=c".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode(k), form_decode(v));
  }
  return out;
}

}  // namespace qm::support
