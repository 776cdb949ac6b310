/*
 * Turns ids into lower-case hexadecimal text and back; parsing yields either a complete id or an
 * error that holds its own copy of the input.
 */
#include "git_objects/object_id.hpp"

#include "git_objects/error.hpp"
#include "support/crypto.hpp"

namespace qm::git_objects {

std::string ObjectId::hex() const {
  return support::hex_encode(bytes);
}

std::string ObjectId::debug() const {
  return "Oid(" + hex() + ")";
}

std::expected<ObjectId, PackError> parse_object_id(std::string_view text) {
  if (text.size() != 40) return std::unexpected(PackError::bad_oid_hex(std::string(text)));
  ObjectId id;
  for (std::size_t i = 0; i < 20; ++i) {
    int hi = support::hex_value(static_cast<unsigned char>(text[2 * i]));
    int lo = support::hex_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::unexpected(PackError::bad_oid_hex(std::string(text)));
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace qm::git_objects
