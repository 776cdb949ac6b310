/*
 * Puts pack, index and object errors into words, in two forms chosen by kind. text() gives the
 * sentence for a user, while debug() gives the kind's name with its raw values. Both read the same
 * few shared value fields, whose meaning depends on the kind, so whoever makes an error must fill
 * the fields that its case prints here.
 */
#include "git_objects/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace qm::git_objects {

namespace {

// Indexed by the numeric value of Kind, so the order must match the enum's and each kind needs an
// entry: a name out of place would mislabel errors, and the lookup does no bounds check.
constexpr std::array<std::string_view, 23> kNames = {
    "BadOidLen",
    "BadOidHex",
    "BadKind",
    "BadObject",
    "BadPackType",
    "PackTooShort",
    "BadPackMagic",
    "BadPackVersion",
    "PackChecksumMismatch",
    "BadDeltaBaseOffset",
    "MissingDeltaBaseOffset",
    "MissingDeltaBaseOid",
    "DuplicateObject",
    "IdxTooShort",
    "BadIdxMagic",
    "BadIdxVersion",
    "TruncatedDelta",
    "ReservedDeltaOpcode",
    "DeltaBaseSizeMismatch",
    "DeltaTargetSizeMismatch",
    "DeltaCopyOutOfRange",
    "Inflate",
    "Io",
};

}  // namespace

std::string PackError::name() const {
  return std::string(kNames[static_cast<std::size_t>(kind)]);
}

std::string PackError::text() const {
  using K = Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind without a sentence.
  switch (kind) {
    case K::BadOidLen:
      return fmt::format("oid must be 20 bytes, got {}", a);
    case K::BadOidHex:
      return fmt::format("invalid oid hex: {}", text_value);
    case K::BadKind:
      return fmt::format("unknown object kind: {}", text_value);
    case K::BadObject:
      return fmt::format("malformed git object: {}", text_value);
    case K::BadPackType:
      return fmt::format("invalid pack object type code: {}", a);
    case K::PackTooShort:
      return "pack too short";
    case K::BadPackMagic:
      return "bad pack magic (expected 'PACK')";
    case K::BadPackVersion:
      return fmt::format("unsupported pack version: {}", a);
    case K::PackChecksumMismatch:
      return "pack checksum (trailer SHA-1) mismatch";
    case K::BadDeltaBaseOffset:
      return "OFS_DELTA base offset underflows pack start";
    case K::MissingDeltaBaseOffset:
      return fmt::format("OFS_DELTA references missing base at offset {}", a);
    case K::MissingDeltaBaseOid:
      return fmt::format("REF_DELTA references missing base oid {}", oid);
    case K::DuplicateObject:
      return fmt::format("pack contains duplicate object oid {}", oid);
    case K::IdxTooShort:
      return "idx too short / truncated";
    case K::BadIdxMagic:
      return "bad idx magic";
    case K::BadIdxVersion:
      return fmt::format("unsupported idx version: {}", a);
    case K::TruncatedDelta:
      return "truncated delta stream";
    case K::ReservedDeltaOpcode:
      return "reserved delta opcode 0x00";
    case K::DeltaBaseSizeMismatch:
      return fmt::format("delta base size mismatch: header says {}, base is {}", a, b);
    case K::DeltaTargetSizeMismatch:
      return fmt::format("delta target size mismatch: header says {}, produced {}", a, b);
    case K::DeltaCopyOutOfRange:
      // The range is half-open: with values 90, 110 and 100 it reads "[90,110) of base len 100", a
      // copy running 10 bytes past the end of the base.
      return fmt::format("delta copy out of range: [{},{}) of base len {}", a, b, c);
    case K::Inflate:
      return fmt::format("zlib inflate error: {}", text_value);
    case K::Io:
      return fmt::format("io error: {}", text_value);
  }
  // Reached only when kind matches no case above.
  return name();
}

// Cases are grouped by the shape of their values rather than by topic, so a new kind joins the
// group that prints the same fields.
std::string PackError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::BadOidHex:
    case K::BadKind:
    case K::BadObject:
    case K::Inflate:
    case K::Io:
      // The text is quoted here, whereas text() inserts it as it is.
      return fmt::format("{}({})", name(), support::debug_quote(text_value));
    case K::BadOidLen:
    case K::BadPackType:
    case K::BadPackVersion:
    case K::MissingDeltaBaseOffset:
    case K::BadIdxVersion:
      return fmt::format("{}({})", name(), a);
    case K::MissingDeltaBaseOid:
    case K::DuplicateObject:
      return fmt::format("{}({})", name(), oid.debug());
    case K::DeltaBaseSizeMismatch:
    case K::DeltaTargetSizeMismatch:
      // Doubled braces print as single ones: sizes 10 and 12 give "DeltaBaseSizeMismatch {
      // expected: 10, actual: 12 }".
      return fmt::format("{} {{ expected: {}, actual: {} }}", name(), a, b);
    case K::DeltaCopyOutOfRange:
      return fmt::format("{} {{ start: {}, end: {}, base_len: {} }}", name(), a, b, c);
    // Kinds that carry no values, such as PackTooShort, are just their name. A new kind with
    // values needs its own case, or they would be dropped here without a compile error.
    default:
      return name();
  }
}

}  // namespace qm::git_objects
