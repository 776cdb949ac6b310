#pragma once

// The fixed parts of Git's pack and pack-index (version 2) formats that a cache check
// relies on: signatures, header fields and where the checksums sit.

#include <cstdint>
#include <expected>
#include <string_view>

#include "git_objects/error.hpp"

namespace qm::git_objects {

// A pack starts with "PACK", a 4-byte version and a 4-byte object count, and ends with
// the SHA-1 of everything before its last 20 bytes.
inline constexpr std::string_view kPackSignature = "PACK";
inline constexpr std::uint64_t kPackHeaderBytes = 12;
inline constexpr std::uint64_t kTrailerBytes = 20;

// An index of version 2: signature FF 74 4F 63, version, 256 fan-out counts, then per
// object a name, a CRC and an offset, the large offsets, the pack's SHA-1 and its own.
inline constexpr std::string_view kIdxSignature = "\xff\x74\x4f\x63";
inline constexpr std::uint64_t kIdxMinBytes = 1072;  // header, fan-out and both checksums
inline constexpr std::uint64_t kIdxBytesPerObject = 28;

struct IdxHeader {
  std::uint32_t version = 0;
  std::uint32_t object_count = 0;  // the last fan-out entry
};

// Checks the header of a whole index held in memory: its length against the fan-out's
// object count, the signature and the version.
[[nodiscard]] std::expected<IdxHeader, PackError> parse_idx_header(std::string_view idx);

}  // namespace qm::git_objects
