#pragma once

// Checks that decide whether a cached or downloaded artifact may be used. They compare
// sizes, fixed header bytes and stored checksums; none decodes pack contents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "git_objects/object_id.hpp"
#include "support/error.hpp"
#include "support/sha1.hpp"

namespace qm::cli::fastclone {

namespace fs = std::filesystem;
using git_objects::ObjectId;

// A pack's frame: exact size, "PACK" signature and the expected trailer; the body is not
// read. A pack is reused only after `verify_pack_file` with its `pack_body_digest` too.
[[nodiscard]] std::expected<void, support::Error> verify_cached_pack(std::uint64_t expected_size,
                                                                     const ObjectId& pack_hash,
                                                                     const fs::path& path);

// A freshly downloaded pack: the checks of `verify_cached_pack`, and the SHA-1 of all its
// bytes but the last 20 (`body_digest`, computed while the bytes arrived) must equal both
// the trailer and the pack hash.
[[nodiscard]] std::expected<void, support::Error> verify_pack_file(std::uint64_t expected_size,
                                                                   const ObjectId& pack_hash,
                                                                   const fs::path& path,
                                                                   const ObjectId& body_digest);

// Hashes a pack file's bytes but its last 20, reading it once.
[[nodiscard]] std::expected<ObjectId, support::Error> pack_body_digest(const fs::path& path);

// An index of version 2 with exact size, belonging to the pack, with a correct checksum.
[[nodiscard]] std::expected<void, support::Error> verify_cached_index(std::uint64_t expected_size,
                                                                      const ObjectId& pack_hash,
                                                                      const fs::path& path);

// A zlib-compressed loose blob of `expected_size` content bytes whose id is `blob_id`,
// with nothing after the compressed stream.
[[nodiscard]] std::expected<void, support::Error> verify_loose_blob(const fs::path& path,
                                                                    const ObjectId& blob_id,
                                                                    std::uint64_t expected_size);

// SHA-1 of a stream minus its last 20 bytes, which are held back as the trailer: a pack
// checks itself this way as it arrives.
class TrailerHasher {
 public:
  void update(std::string_view data);
  // The digest of everything but the held-back bytes, and those bytes.
  ObjectId finish();
  const std::string& trailer() const { return tail_; }

 private:
  support::Sha1 sha_;
  std::string tail_;
};

}  // namespace qm::cli::fastclone
