#include "sdk/artifact_storage/push.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::sdk
