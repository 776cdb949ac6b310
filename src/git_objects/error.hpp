#pragma once

// Failures of Git's object, pack, pack-index and delta formats. Each value owns its
// texts, so an error outlives the buffer it was found in.

#include <cstdint>
#include <memory>
#include <string>

#include "git_objects/object_id.hpp"
#include "support/error.hpp"

namespace qm::git_objects {

struct PackError {
  enum class Kind {
    BadOidLen,
    BadOidHex,
    BadKind,
    BadObject,
    BadPackType,
    PackTooShort,
    BadPackMagic,
    BadPackVersion,
    PackChecksumMismatch,
    BadDeltaBaseOffset,
    MissingDeltaBaseOffset,
    MissingDeltaBaseOid,
    DuplicateObject,
    IdxTooShort,
    BadIdxMagic,
    BadIdxVersion,
    TruncatedDelta,
    ReservedDeltaOpcode,
    DeltaBaseSizeMismatch,
    DeltaTargetSizeMismatch,
    DeltaCopyOutOfRange,
    Inflate,
    Io,
  };

  Kind kind = Kind::Io;
  // Payloads, as the kind uses them: `text` for the kinds holding text; `a` for the one
  // number of the numeric kinds, or `expected`/`start`; `b` for `actual`/`end`; `c` for
  // `base_len`; `oid` for the kinds naming an object.
  std::string text_value;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  ObjectId oid;

  // Every kind has a maker; only BadOidHex, IdxTooShort, BadIdxMagic and BadIdxVersion are raised.
  static PackError bad_oid_len(std::uint64_t n) { return numeric(Kind::BadOidLen, n); }
  static PackError bad_oid_hex(std::string input) {
    return texted(Kind::BadOidHex, std::move(input));
  }
  static PackError bad_kind(std::string kind) { return texted(Kind::BadKind, std::move(kind)); }
  static PackError bad_object(std::string what) { return texted(Kind::BadObject, std::move(what)); }
  static PackError bad_pack_type(std::uint8_t code) { return numeric(Kind::BadPackType, code); }
  static PackError bad_pack_version(std::uint32_t v) { return numeric(Kind::BadPackVersion, v); }
  static PackError missing_delta_base_offset(std::uint64_t offset) {
    return numeric(Kind::MissingDeltaBaseOffset, offset);
  }
  static PackError missing_delta_base_oid(const ObjectId& id) {
    return named(Kind::MissingDeltaBaseOid, id);
  }
  static PackError duplicate_object(const ObjectId& id) { return named(Kind::DuplicateObject, id); }
  static PackError bad_idx_version(std::uint32_t v) { return numeric(Kind::BadIdxVersion, v); }
  static PackError delta_base_size_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return PackError{Kind::DeltaBaseSizeMismatch, {}, expected, actual};
  }
  static PackError delta_target_size_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return PackError{Kind::DeltaTargetSizeMismatch, {}, expected, actual};
  }
  static PackError delta_copy_out_of_range(std::uint64_t start, std::uint64_t end,
                                           std::uint64_t base_len) {
    return PackError{Kind::DeltaCopyOutOfRange, {}, start, end, base_len};
  }
  static PackError inflate(std::string message) {
    return texted(Kind::Inflate, std::move(message));
  }
  static PackError io(std::string message) { return texted(Kind::Io, std::move(message)); }
  static PackError of(Kind kind) { return PackError{kind}; }

  // Its variant and payload tell more than its text when it is the cause of an error.
  static constexpr bool kDebugInChain = true;

  std::string name() const;
  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const support::Cause> source() const { return nullptr; }

 private:
  static PackError numeric(Kind k, std::uint64_t n) { return PackError{k, {}, n}; }
  static PackError texted(Kind k, std::string t) { return PackError{k, std::move(t)}; }
  static PackError named(Kind k, const ObjectId& id) { return PackError{k, {}, 0, 0, 0, id}; }
};

inline std::string fmt_pack_error(const PackError& e) {
  return e.text();
}

}  // namespace qm::git_objects
