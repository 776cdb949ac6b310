#pragma once

// A UUID read from its text forms: hyphenated 8-4-4-4-12 hexadecimal digits, 32 plain
// digits, the hyphenated form in braces, and the "urn:uuid:" form.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/json/json_decode.hpp"

namespace qm::support {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated form.
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Fails with the reason, e.g. "invalid group count: expected 5, found 3".
[[nodiscard]] std::expected<Uuid, std::string> parse_uuid(std::string_view text);

// A JSON string in a UUID text form; other strings fail with "UUID parsing failed: {}".
template <>
struct JsonDecode<Uuid> {
  static std::string_view expecting() { return "a formatted UUID string"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, Uuid& out);
};

template <>
struct JsonEncode<Uuid> {
  static nlohmann::ordered_json write(const Uuid& v) { return v.to_string(); }
};

}  // namespace qm::support
