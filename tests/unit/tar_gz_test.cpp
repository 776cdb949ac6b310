/*
 * Builds small archives by passing TarWriter's output through GzipWriter, then has GNU tar, gzip
 * and Python's tarfile read them, so that the format is judged by other programs as well as by
 * fixed bytes. Header blocks from tar_header_blocks are also examined directly, at the values
 * where a number or a name stops fitting its plain field.
 */
#include "support/tar_gz.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core_test_support.hpp"

namespace qm::support {
namespace {

using testing::run_capture;
using testing::shell_quote;
using testing::TempDir;

// Writes entries (name, content, mode) into a .tar.gz with the two writers.
void write_archive(const std::filesystem::path& path,
                   const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto gz = GzipWriter::to_fd(fd, 1);
  ASSERT_TRUE(gz.has_value());
  // The tar bytes go to the compressor as they are produced. The lambda holds gz by reference, so
  // gz has to outlive every call on tar.
  TarWriter tar([&](std::string_view d) { return gz->write(d); });
  for (const auto& [name, content, mode] : entries) {
    // The size goes into the header ahead of the data, so it must equal what write_data is then
    // given.
    TarHeader h{.name = name,
                .mode = mode,
                .uid = 1000,
                .gid = 100,
                .size = content.size(),
                .mtime = 1700000000};
    ASSERT_TRUE(tar.begin_entry(h).has_value());
    ASSERT_TRUE(tar.write_data(content).has_value());
    ASSERT_TRUE(tar.end_entry().has_value());
  }
  // The tar is finished first because its two end blocks still have to pass through the
  // compressor; finishing gz before that would cut them off.
  ASSERT_TRUE(tar.finish().has_value());
  ASSERT_TRUE(gz->finish().has_value());
  ::close(fd);
}

TEST(TarGz, GnuTarAndPythonReadWhatWeWrite) {
  TempDir dir;
  // This name has 131 bytes, too many for the header's 100-byte name field, while the "exact/"
  // name below fills the field with 6 + 94 bytes. The 70000 bytes of big.bin take 136 blocks of
  // 512 and 368 bytes of another, so that entry also needs padding.
  std::string long_name = "d/" + std::string(120, 'n') + "/file.txt";
  std::string big(70000, 'z');
  write_archive(dir / "a.tar.gz", {{"hello.txt", "hello\n", 0100644},
                                   {long_name, "long", 0100600},
                                   {"exact/" + std::string(94, 'e'), "", 0100755},
                                   {"big.bin", big, 0100644}});
  auto listing = run_capture("tar -tzf " + shell_quote((dir / "a.tar.gz").string()));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(*listing,
            "hello.txt\n" + long_name + "\nexact/" + std::string(94, 'e') + "\nbig.bin\n");
  ASSERT_TRUE(run_capture("mkdir -p " + shell_quote((dir / "x").string()) + " && tar -xzf " +
                          shell_quote((dir / "a.tar.gz").string()) + " -C " +
                          shell_quote((dir / "x").string())));
  EXPECT_EQ(testing::read_text(dir / "x" / long_name), "long");
  EXPECT_EQ(testing::read_text(dir / "x" / "big.bin"), big);

  // Names are cut to their last nine characters, which keeps the long one short in the output. The
  // mask drops the file type bits, so 0100644 prints as 0o644.
  auto py = run_capture(
      "python3 -c 'import sys,tarfile\n"
      "t=tarfile.open(sys.argv[1])\n"
      "for m in t: print(m.name[-9:], oct(m.mode & 0o7777), m.uid, m.gid, m.size, m.mtime, m.type, "
      "t.extractfile(m).read()[:5])\n"
      "' " +
      shell_quote((dir / "a.tar.gz").string()));
  ASSERT_TRUE(py.has_value());
  EXPECT_NE(py->find("hello.txt 0o644 1000 100 6 1700000000 b'0' b'hello'"), std::string::npos);
  EXPECT_NE(py->find("/file.txt 0o600 1000 100 4 1700000000 b'0' b'long'"), std::string::npos);
  EXPECT_NE(py->find("big.bin 0o644 1000 100 70000 1700000000 b'0' b'zzzzz'"), std::string::npos);
}

TEST(TarGz, GzipHeaderHasNoNameZeroTimeAndUnknownOs) {
  TempDir dir;
  write_archive(dir / "e.tar.gz", {});
  std::string bytes = testing::read_text(dir / "e.tar.gz");
  // A gzip header has ten fixed bytes; the assertion keeps the indexing below in bounds.
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_EQ(bytes[3], 0);                               // no name, comment or extra field
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // mtime 0
  EXPECT_EQ(static_cast<unsigned char>(bytes[9]), 255);
  auto raw = run_capture("gzip -dc " + shell_quote((dir / "e.tar.gz").string()) + " | wc -c");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "1024\n");  // only the two end blocks
}

TEST(TarGz, HeaderFieldsOctalAndBase256) {
  // Both uid and size are the largest that fit in octal with a closing NUL: 8^7 - 1 in seven
  // digits and 8^11 - 1 in eleven.
  std::string small = tar_header_blocks(
      {.name = "f", .mode = 0100644, .uid = 2097151, .gid = 7, .size = 8589934591ull, .mtime = 5});
  ASSERT_EQ(small.size(), 512u);
  EXPECT_EQ(small.substr(100, 8), std::string("0100644\0", 8));
  EXPECT_EQ(small.substr(108, 8), std::string("7777777\0", 8));
  EXPECT_EQ(small.substr(124, 12), std::string("77777777777\0", 12));
  EXPECT_EQ(small.substr(257, 8), std::string("ustar  \0", 8));

  // One more than each of those limits, so the fields turn to base-256, marked by the high bit of
  // their first byte.
  std::string big = tar_header_blocks(
      {.name = "g", .mode = 0100644, .uid = 2097152, .gid = 1u << 30, .size = 1ull << 33});
  EXPECT_EQ(static_cast<unsigned char>(big[124]), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(big[108]), 0x80);
  TempDir dir;
  testing::write_text(dir / "h", big);
  auto py = run_capture(
      "python3 -c 'import sys,tarfile\n"
      "b=open(sys.argv[1],\"rb\").read()\n"
      "t=tarfile.TarInfo.frombuf(b,\"utf-8\",\"surrogateescape\")\n"
      "print(t.name, t.uid, t.gid, t.size)' " +
      shell_quote((dir / "h").string()));
  ASSERT_TRUE(py.has_value());  // frombuf also verifies the checksum
  EXPECT_EQ(*py, "g 2097152 1073741824 8589934592\n");

  std::string name(100, 'a');  // exactly fills the field: no long-name entry
  EXPECT_EQ(tar_header_blocks({.name = name}).size(), 512u);
  std::string longer(101, 'a');
  std::string blocks = tar_header_blocks({.name = longer});
  // One byte too long gives three blocks: the header of the long-name entry, the name itself with
  // its NUL, and the real header.
  ASSERT_EQ(blocks.size(), 3 * 512u);
  EXPECT_EQ(blocks.substr(0, 13), "././@LongLink");
  EXPECT_EQ(blocks[156], 'L');
  EXPECT_EQ(blocks.substr(512, 102), longer + '\0');
}

}  // namespace
}  // namespace qm::support
