#pragma once

// Git object ids: the 20-byte SHA-1 that names an object. Hexadecimal of either case is
// read; lower case is always written.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qm::git_objects {

struct PackError;

struct ObjectId {
  std::array<std::uint8_t, 20> bytes{};

  auto operator<=>(const ObjectId&) const = default;
  bool operator==(const ObjectId&) const = default;

  // 40 lower-case hexadecimal digits.
  std::string hex() const;
  // "Oid(…)" with the 40 lower-case digits.
  std::string debug() const;
};

}  // namespace qm::git_objects

#include "git_objects/error.hpp"  // after ObjectId, which PackError holds

namespace qm::git_objects {

// Exactly 40 hexadecimal digits of either case; anything else fails with `BadOidHex`
// holding the whole input.
[[nodiscard]] std::expected<ObjectId, PackError> parse_object_id(std::string_view text);

inline std::string fmt_object_id(const ObjectId& id) {
  return id.hex();
}

}  // namespace qm::git_objects

template <>
struct std::hash<qm::git_objects::ObjectId> {
  std::size_t operator()(const qm::git_objects::ObjectId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id.bytes[i];
    return h;
  }
};

// Width, fill and precision requests are ignored: an id is always its 40 digits.
template <>
struct fmt::formatter<qm::git_objects::ObjectId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const qm::git_objects::ObjectId& id, Ctx& ctx) const {
    auto text = id.hex();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
