/*
 * Checks the two renderings of a sandbox's mounted file systems, a table for people and indented
 * JSON for programs.
 */
#include "cli/commands/sbx/shared/mount_table.hpp"

#include <gtest/gtest.h>

#include "support/term/display_width.hpp"

namespace qm::cli::sbx {
namespace {

constexpr std::size_t kLimit = std::size_t{16} << 20;

// With no mounts the table gives way to a sentence, while the JSON stays a valid empty array.
TEST(SbxMountTable, EmptyAndJson) {
  EXPECT_EQ(*mount_table_text({}, kLimit), "No file systems mounted.\n");
  EXPECT_EQ(mounts_json_text({}), "[]\n");
  std::vector<sdk::FileSystemMount> mounts{{"fs1", "/mnt/a"}, {"fs2", "/mnt/b"}};
  EXPECT_EQ(mounts_json_text(mounts),
            "[\n  {\n    \"file_system_id\": \"fs1\",\n    \"mount_path\": \"/mnt/a\"\n  },\n"
            "  {\n    \"file_system_id\": \"fs2\",\n    \"mount_path\": \"/mnt/b\"\n  }\n]\n");
}

TEST(SbxMountTable, WideCharactersStayAligned) {
  std::vector<sdk::FileSystemMount> mounts{{"技能", "/mnt/数据"}, {"fs-😀", "/x"}, {"a", "/b"}};
  auto text = *mount_table_text(mounts, kLimit);
  // The loop relies on this: without a final newline find() would return npos, end + 1 would wrap
  // to 0 and the scan would start over forever.
  ASSERT_TRUE(text.ends_with("\n"));
  std::size_t start = 0, width = 0;
  int lines = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Width is measured in terminal columns, not bytes: "技能" is 6 bytes but 4 columns.
    auto w = support::display_width(std::string_view(text).substr(start, end - start));
    if (lines++ == 0) width = w;
    EXPECT_EQ(w, width) << text;
    start = end + 1;
  }
  EXPECT_EQ(lines, 7) << text;
}

}  // namespace
}  // namespace qm::cli::sbx
