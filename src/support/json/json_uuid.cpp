/*
 * Converts UUIDs between text, sixteen bytes and JSON strings. parse_uuid picks the form by length
 * alone and leaves the digits to parse_hyphenated or parse_digits; when that fails, diagnose walks
 * the text again just to word the reason. Accepting and explaining are thus separate code, and a
 * new text form needs a change in both.
 */
#include "support/json/json_uuid.hpp"

#include <fmt/format.h>

namespace qm::support {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_digits(std::string_view digits, Uuid& out) {
  if (digits.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex(digits[2 * i]);
    int lo = hex(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "a7" gives 10 * 16 + 7 = 167. Bytes before a bad digit stay written in `out`, so callers
    // must heed the result.
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
  // The length test comes first, which keeps the four index reads in range. A further hyphen
  // elsewhere leaves fewer than 32 digits, which parse_digits rejects.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string digits;
  for (char c : s)
    if (c != '-') digits += c;
  return parse_digits(digits, out);
}

// Explains why a text is no UUID, naming the first fault found.
std::string diagnose(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      // Name the whole character, not its first byte.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // Positions count bytes from 1 in the whole input, prefix included: a bad first character
      // after "{" is at 0 + 1 + 1 = 2.
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          body.substr(i, len), i + offset + 1);
    }
    if (c == '-') {
      // Only four positions fit, but counting goes on so that the group count is right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex(static_cast<char>(c)) < 0) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          static_cast<char>(c), i + offset + 1);
    }
  }
  // Without hyphens, a braced or urn text falls through to the next test and is reported as one
  // group.
  if (hyphens == 0 && simple)
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       input.size());
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Hyphens belong at 8, 13, 18 and 23; one at 7 reports group 0 as 7 long. Earlier groups have
    // already matched, so the subtraction cannot wrap.
    if (bounds[g] != starts[g + 1] - 1)
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, lengths[g],
                         bounds[g] - starts[g]);
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     body.size() - starts[4]);
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits a byte, so breaks before bytes 4, 6, 8 and 10 give 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  Uuid out;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = parse_digits(text, out);
      break;
    case 36:
      ok = parse_hyphenated(text, out);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), out);
      break;
    case 45:
      ok = text.starts_with("urn:uuid:") && parse_hyphenated(text.substr(9), out);
      break;
    default:
      break;
  }
  if (ok) return out;
  return std::unexpected(diagnose(text));
}

JsonResult<void> JsonDecode<Uuid>::read(JsonReader& r, Uuid& out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (*c != '"') return std::unexpected(r.invalid_type_here(expecting()));
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  auto u = parse_uuid(*s);
  if (!u) return std::unexpected(r.error(fmt::format("UUID parsing failed: {}", u.error())));
  // Assigned only after every check, so a failed read leaves the caller's value alone.
  out = *u;
  return {};
}

}  // namespace qm::support
