/*
 * Checks that a name becomes exactly one URL path segment.
 */
#include "cli/commands/sbx/shared/path_segment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm::cli::sbx {
namespace {

TEST(SbxPathSegment, EncodesOneSegmentAndRefusesDotSegments) {
  EXPECT_EQ(*path_segment("web", "process"), "web");
  // An unescaped slash would split the name in two.
  EXPECT_EQ(*path_segment("a/b c?d#", "process"), "a%2Fb%20c%3Fd%23");
  EXPECT_EQ(*path_segment("...", "process"), "...");
  // Dot segments would be resolved away and change the path; "..." is an ordinary name.
  for (const char* bad : {"", ".", ".."}) {
    auto r = path_segment(bad, "snapshot ID");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), fmt::format("invalid snapshot ID: \"{}\"", bad));
  }
}

}  // namespace
}  // namespace qm::cli::sbx
