#include "support/fs/file_body.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

std::expected<std::string, IoError> drain(StreamBody& body) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return got;
    got.append(buf, *n);
  }
}

// The length is fixed when the file is opened: a file that grows is sent as it was, and one
// that shrinks fails with its name instead of ending short.
TEST(FileUploadBody, KeepsTheSizeItWasOpenedWith) {
  testing::TempDir dir;
  const auto path = dir.path() / "changing.bin";
  std::ofstream(path, std::ios::binary) << std::string(100, 'a');

  auto grown = file_upload_body(path);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->length, 100u);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(50, 'b');
  EXPECT_EQ(drain(*grown), std::string(100, 'a'));

  auto shrunk = file_upload_body(path);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->length, 150u);
  std::filesystem::resize_file(path, 10);
  auto got = drain(*shrunk);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), path.string() + ": file shrank while it was uploaded");

  auto missing = file_upload_body(dir.path() / "no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qm::support
