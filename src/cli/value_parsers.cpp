/*
 * Turns argument text into ports and byte counts, or into the message shown for a bad value. Ports
 * and cache sizes share one strict digit reader, and the range, reserved-port and unit rules are
 * laid over it. The factories at the end wrap these routines for the argument parser.
 */
#include "cli/value_parsers.hpp"

#include <limits>

#include "support/text/ascii.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

namespace {

// An optional single "+" then ASCII digits only; nothing on overflow.
std::optional<std::uint64_t> plain_unsigned(std::string_view text) {
  // Only one sign is dropped: "+80" reads as 80, while "++80", "-80" and a lone "+" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + d fits before computing it. At value 1844674407370955161 a digit 5
    // gives exactly the 64-bit maximum and passes; for a digit 6 the bound drops to
    // 1844674407370955160, so it is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string_view trim_space(std::string_view s) {
  return support::trim_unicode_space(s);
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  auto n = plain_unsigned(text);
  if (!n || *n > 65535) return std::unexpected("invalid port '" + std::string(text) + "'");
  // Zero is a well-formed number, so it gets the range message instead of the invalid one.
  if (*n == 0) return std::unexpected("port must be between 1 and 65535");
  return static_cast<std::uint16_t>(*n);
}

std::expected<std::uint16_t, std::string> parse_exposed_port(std::string_view text) {
  auto port = parse_port(text);
  if (port && *port == 9501) {
    return std::unexpected("port 9501 is reserved for sandbox management");
  }
  return port;
}

std::expected<std::uint64_t, std::string> parse_cache_size(std::string_view text) {
  std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return std::unexpected("cache size cannot be empty");
  std::string lower = support::ascii::lower(trimmed);
  struct Unit {
    std::string_view ending;
    std::uint64_t multiplier;
  };
  // The first matching ending wins, so longer ones must stand before their own tails: were "b"
  // tried first, "10gb" would leave "10g", which is no number.
  static constexpr Unit kUnits[] = {{"tib", 1ULL << 40},
                                    {"tb", 1ULL << 40},
                                    {"t", 1ULL << 40},
                                    {"gib", 1ULL << 30},
                                    {"gb", 1ULL << 30},
                                    {"g", 1ULL << 30},
                                    {"mib", 1ULL << 20},
                                    {"mb", 1ULL << 20},
                                    {"m", 1ULL << 20},
                                    {"kib", 1024},
                                    {"kb", 1024},
                                    {"k", 1024},
                                    {"b", 1}};
  std::uint64_t multiplier = 1;
  std::string_view number = trimmed;
  for (const auto& u : kUnits) {
    if (std::string_view(lower).ends_with(u.ending)) {
      multiplier = u.multiplier;
      // ASCII lowercasing keeps the length, so an ending found in lower is cut from trimmed by
      // size. "2 KiB" leaves "2" and yields 2048; "kb" alone leaves nothing and is invalid.
      number = trim_space(trimmed.substr(0, trimmed.size() - u.ending.size()));
      break;
    }
  }
  auto n = plain_unsigned(number);
  // Digits that overflow 64 bits by themselves end here as invalid; the message below is for a
  // product that overflows.
  if (!n) return std::unexpected("invalid cache size " + std::string(text));
  // The zero test guards the division. 16777215 tib still fits, while 16777216 tib would be 2 to
  // the 64th and is refused.
  if (*n != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / *n) {
    return std::unexpected("cache size " + std::string(text) + " is too large");
  }
  return *n * multiplier;
}

// The order must follow OutputFormat, because the parser stores the position of the word: "json"
// gives 1.
const std::vector<std::string>& output_format_values() {
  static const std::vector<std::string> v{"text", "json"};
  return v;
}

support::args::ValueParser port_value() {
  return support::args::ValueParser::custom<std::uint16_t>(parse_port);
}
support::args::ValueParser exposed_port_value() {
  return support::args::ValueParser::custom<std::uint16_t>(parse_exposed_port);
}
support::args::ValueParser cache_size_value() {
  return support::args::ValueParser::custom<std::uint64_t>(parse_cache_size);
}
support::args::ValueParser output_format_value() {
  return support::args::ValueParser::enumeration(output_format_values());
}

}  // namespace qm::cli
