/*
 * Checks a pack index's header by reading big-endian numbers at fixed offsets, once the length
 * check has shown that those bytes exist.
 */
#include "git_objects/pack_index.hpp"

namespace qm::git_objects {

namespace {

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

std::expected<IdxHeader, PackError> parse_idx_header(std::string_view idx) {
  // The length comes first, so a short file never reports a bad signature.
  if (idx.size() < kIdxMinBytes)
    return std::unexpected(PackError::of(PackError::Kind::IdxTooShort));
  if (idx.substr(0, 4) != kIdxSignature)
    return std::unexpected(PackError::of(PackError::Kind::BadIdxMagic));
  // The fan-out starts at byte 8, so its last entry, index 255, sits at 8 + 255 * 4 = 1028.
  IdxHeader header{be32(idx, 4), be32(idx, 1028)};
  if (header.version != 2) return std::unexpected(PackError::bad_idx_version(header.version));
  // Computed in 64 bits, so no 32-bit count can wrap it; one object needs 1072 + 28 = 1100 bytes.
  if (idx.size() < kIdxMinBytes + kIdxBytesPerObject * std::uint64_t{header.object_count})
    return std::unexpected(PackError::of(PackError::Kind::IdxTooShort));
  return header;
}

}  // namespace qm::git_objects
