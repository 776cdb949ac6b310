/*
 * Checks git object ids, blob hashing, the wording of pack errors and the header checks of a pack
 * index. Blob ids are compared with what the installed git prints for the same bytes, so that test
 * needs git to be runnable. The error texts and debug forms are compared in full, which means that
 * any change of wording must be made here too.
 */
#include "git_objects/object_id.hpp"

#include <gtest/gtest.h>

#include "git_objects/blob_hash.hpp"
#include "git_objects/error.hpp"
#include "git_objects/pack_index.hpp"
#include "unit/core_test_support.hpp"

namespace qm::git_objects {
namespace {

TEST(ObjectId, ParsesEitherCaseAndPrintsLowerCase) {
  const std::string lower = "0123456789abcdef0123456789abcdef01234567";
  for (std::string in : {lower, std::string("0123456789ABCDEF0123456789ABCDEF01234567"),
                         std::string("0123456789aBcDeF0123456789AbCdEf01234567")}) {
    auto id = parse_object_id(in);
    ASSERT_TRUE(id) << in;
    EXPECT_EQ(id->hex(), lower);
    EXPECT_EQ(fmt::format("{:>50}", *id), lower);  // width requests are ignored
    EXPECT_EQ(id->debug(), "Oid(" + lower + ")");
  }
}

TEST(ObjectId, RefusesAnythingButFortyHexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef01234567";
  // Three inputs have the wrong length (0, 39 and 41); the others are 40 bytes long with one part
  // that is not a hex digit. The last one adds a two-byte UTF-8 character to 38 digits, so it
  // passes a count of bytes but not the digit check.
  std::vector<std::string> bad = {"",
                                  good.substr(1),
                                  good + "0",
                                  "\n" + good.substr(1),
                                  good.substr(0, 39) + "g",
                                  "g" + good.substr(1),
                                  good.substr(0, 20) + " " + good.substr(21),
                                  good.substr(0, 38) + "\xc3\xbc"};
  for (const auto& in : bad) {
    auto id = parse_object_id(in);
    ASSERT_FALSE(id) << in;
    EXPECT_EQ(id.error().kind, PackError::Kind::BadOidHex);
    // The refused input is repeated unchanged, a leading newline included.
    EXPECT_EQ(id.error().text(), "invalid oid hex: " + in);
  }
}

TEST(BlobHash, MatchesGitHashObject) {
  testing::TempDir dir;
  std::string binary;
  // 7919 is odd, so each run of 256 steps yields every byte value once, NUL and newline included:
  // 0, 239, 222 and so on. The largest product, 99999 * 7919, still fits a 32-bit int.
  for (int i = 0; i < 100000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
  for (const std::string& content : {std::string(), std::string("hello\n"), binary}) {
    testing::write_text(dir / "blob", content);
    auto out =
        testing::run_capture("git hash-object " + testing::shell_quote((dir / "blob").string()));
    ASSERT_TRUE(out);
    // The first 40 characters are the id; git prints a newline after it.
    EXPECT_EQ(blob_object_id(content).hex(), out->substr(0, 40));
    // Fed in pieces after the header, as a download streams it.
    auto hasher = new_blob_hasher(content.size());
    // For "hello\n" the cut falls at 6 / 3 = 2, giving "he" and "llo\n"; for empty content both
    // pieces are empty.
    hasher.update(std::string_view(content).substr(0, content.size() / 3));
    hasher.update(std::string_view(content).substr(content.size() / 3));
    EXPECT_EQ(finish_object_id(std::move(hasher)), blob_object_id(content));
  }
  EXPECT_EQ(blob_object_id("").hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // The largest 64-bit size has 20 digits: "blob " takes 5 bytes, the digits 20 and the closing
  // NUL 1, which makes 26.
  EXPECT_EQ(blob_header(18446744073709551615ull).size(), 26u);
}

TEST(PackError, Texts) {
  // Given in capitals, so the texts below also show that errors print ids in lower case.
  auto id = *parse_object_id("ABCDEF0123456789ABCDEF0123456789ABCDEF01");
  using K = PackError::Kind;
  std::vector<std::pair<PackError, std::string>> cases = {
      {PackError::bad_oid_len(19), "oid must be 20 bytes, got 19"},
      {PackError::bad_oid_hex("xyz"), "invalid oid hex: xyz"},
      {PackError::bad_kind("tree2"), "unknown object kind: tree2"},
      {PackError::bad_object("no NUL"), "malformed git object: no NUL"},
      {PackError::bad_pack_type(5), "invalid pack object type code: 5"},
      {PackError::of(K::PackTooShort), "pack too short"},
      {PackError::of(K::BadPackMagic), "bad pack magic (expected 'PACK')"},
      {PackError::bad_pack_version(4), "unsupported pack version: 4"},
      {PackError::of(K::PackChecksumMismatch), "pack checksum (trailer SHA-1) mismatch"},
      {PackError::of(K::BadDeltaBaseOffset), "OFS_DELTA base offset underflows pack start"},
      {PackError::missing_delta_base_offset(77), "OFS_DELTA references missing base at offset 77"},
      {PackError::missing_delta_base_oid(id),
       "REF_DELTA references missing base oid abcdef0123456789abcdef0123456789abcdef01"},
      {PackError::duplicate_object(id),
       "pack contains duplicate object oid abcdef0123456789abcdef0123456789abcdef01"},
      {PackError::of(K::IdxTooShort), "idx too short / truncated"},
      {PackError::of(K::BadIdxMagic), "bad idx magic"},
      {PackError::bad_idx_version(3), "unsupported idx version: 3"},
      {PackError::of(K::TruncatedDelta), "truncated delta stream"},
      {PackError::of(K::ReservedDeltaOpcode), "reserved delta opcode 0x00"},
      {PackError::delta_base_size_mismatch(10, 12),
       "delta base size mismatch: header says 10, base is 12"},
      {PackError::delta_target_size_mismatch(10, 9),
       "delta target size mismatch: header says 10, produced 9"},
      {PackError::delta_copy_out_of_range(4, 9, 6), "delta copy out of range: [4,9) of base len 6"},
      {PackError::inflate("bad header"), "zlib inflate error: bad header"},
      {PackError::io("disk full"), "io error: disk full"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt_pack_error(error), text);
  // The debug form is the bare kind when there is no data, the kind with its value in brackets
  // otherwise, and named fields for the copy range. Strings are quoted, with inner quotes escaped.
  EXPECT_EQ(PackError::of(K::IdxTooShort).debug(), "IdxTooShort");
  EXPECT_EQ(PackError::bad_oid_hex("a\"b").debug(), "BadOidHex(\"a\\\"b\")");
  EXPECT_EQ(PackError::bad_idx_version(3).debug(), "BadIdxVersion(3)");
  EXPECT_EQ(PackError::duplicate_object(id).debug(),
            "DuplicateObject(Oid(abcdef0123456789abcdef0123456789abcdef01))");
  EXPECT_EQ(PackError::delta_copy_out_of_range(4, 9, 6).debug(),
            "DeltaCopyOutOfRange { start: 4, end: 9, base_len: 6 }");
}

TEST(PackIndex, HeaderChecks) {
  // 1100 bytes is the exact size of a version 2 index with one object: 8 for magic and version,
  // 1024 for the fan-out table, 20 + 4 + 4 for id, CRC and offset, and 40 for two checksums.
  std::string idx(1100, '\0');
  // The explicit length 8 keeps the NUL bytes, at which the literal would otherwise end.
  idx.replace(0, 8, std::string("\xff\x74\x4f\x63\x00\x00\x00\x02", 8));
  // The last fan-out entry is the object count, big-endian in bytes 1028 to 1031, so this sets its
  // lowest byte.
  idx[1031] = 1;  // one object
  EXPECT_TRUE(parse_idx_header(idx));
  EXPECT_EQ(parse_idx_header(idx.substr(0, 1099)).error().kind, PackError::Kind::IdxTooShort);
  auto bad_magic = idx;
  bad_magic[0] = 'x';
  EXPECT_EQ(parse_idx_header(bad_magic).error().kind, PackError::Kind::BadIdxMagic);
  // With both faults present the length is reported, so it is checked before the magic.
  EXPECT_EQ(parse_idx_header(bad_magic.substr(0, 100)).error().kind, PackError::Kind::IdxTooShort);
  auto v3 = idx;
  v3[7] = 3;
  EXPECT_EQ(parse_idx_header(v3).error().text(), "unsupported idx version: 3");
}

}  // namespace
}  // namespace qm::git_objects
