#include "sdk/artifact_storage/push.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "sdk/artifact_storage/push_batch.hpp"

namespace qm::sdk {
namespace {

TEST(Push, DefaultOptions) {
  auto o = default_push_options();
  EXPECT_EQ(o.branch, "main");
  EXPECT_EQ(o.message, "");
  EXPECT_FALSE(o.base || o.expect_oid || o.progress);
  EXPECT_EQ(o.batch_target_bytes, 50331648u);
  emit_push_progress(o.progress, PushProgress{PushProgress::Missing{0, 0}});  // dropped
}

TEST(Push, ChunkIdsFromTheService) {
  const std::string lower(64, 'a');
  auto ok = decode_chunk_id(lower);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], 0xaa);
  EXPECT_EQ(decode_chunk_id(std::string(64, 'F')).value()[31], 0xff);
  const std::pair<std::string, std::string> bad[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {"", "Invalid string length"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'), "Invalid character 'g' at position 10"},
  };
  for (const auto& [hex, message] : bad) {
    auto r = decode_chunk_id(hex);
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(Push, FileToken) {
  std::array<std::uint8_t, 32> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(push_file_token(3, id), "f3-0011223344556677");
}

// A full batch keeps its buffer: the record that crosses the target still fits, and the next
// batch reuses the same memory.
TEST(Push, OneBatchBufferForEveryBatch) {
  ChunkBatch batch(100, 64);
  std::array<std::uint8_t, 32> id{};
  id[0] = 7;
  auto put = [&](std::uint32_t size) {
    std::uint8_t* data = batch.add(id, size);
    std::memset(data, 0xab, size);
    return data;
  };
  const std::uint8_t* first = put(40);
  const std::uint8_t* start = batch.bytes().data();
  EXPECT_EQ(first, start + kChunkRecordHeader);
  EXPECT_FALSE(batch.full());
  put(64);  // 76 + 100 bytes: over the target by almost a whole record
  EXPECT_TRUE(batch.full());
  EXPECT_EQ(batch.bytes().data(), start);
  EXPECT_EQ(batch.bytes().size(), 2 * kChunkRecordHeader + 104);
  EXPECT_EQ(batch.chunks(), 2u);
  EXPECT_EQ(batch.data_bytes(), 104u);
  const auto bytes = batch.bytes();
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 32, bytes.begin() + 36),
            (std::vector<std::uint8_t>{0, 0, 0, 40}));
  EXPECT_EQ(bytes[76 + 35], 64);

  batch.clear();
  EXPECT_TRUE(batch.empty());
  put(64);
  put(10);
  batch.drop_last();
  EXPECT_EQ(batch.bytes().data(), start);
  EXPECT_EQ(batch.chunks(), 1u);
  EXPECT_EQ(batch.data_bytes(), 64u);
}

}  // namespace
}  // namespace qm::sdk
