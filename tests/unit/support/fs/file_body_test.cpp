#include "support/fs/file_body.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fs/read_file.hpp"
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

// What is sent is what the open descriptor is: a source that is no regular file is refused
// by what it is, before a single byte or a length goes out; a kernel file's size of 0 never
// becomes an empty upload. A link to a regular file is followed.
TEST(FileUploadBody, RefusesWhatIsNoRegularFile) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/proc/self/status", dir / "status-link");
  const struct {
    std::filesystem::path path;
    std::string text;
  } cases[] = {
      {dir.path(), "not a regular file: a directory"},
      {dir / "fifo", "not a regular file: a named pipe (FIFO)"},
      {"/dev/null", "not a regular file: a device"},
      {"/proc/self/status", "a kernel file: its size does not tell what it holds"},
      {dir / "status-link", "a kernel file: its size does not tell what it holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto body = file_upload_body(c.path);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), c.text);
    EXPECT_TRUE(is_not_regular(body.error()));
  }
  std::ofstream(dir / "real", std::ios::binary) << "data";
  std::filesystem::create_symlink(dir / "real", dir / "link");
  auto linked = file_upload_body(dir / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(drain(*linked), "data");
}

}  // namespace
}  // namespace qm::support
