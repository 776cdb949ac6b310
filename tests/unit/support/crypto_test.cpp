/*
 * Checks hashing, hex, Base64 and random bytes against answers from outside the code: digests
 * against the openssl command run on a temporary file with the same bytes, encodings against
 * literal pairs in both directions, malformed input against an empty result.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

TEST(Crypto, DigestsMatchOpenSslTool) {
  testing::TempDir dir;
  std::string data = "hello\nworld\x00\xff" + std::string(1000, 'x');
  testing::write_text(dir / "data", data);
  auto sha256_out = testing::run_capture("openssl dgst -sha256 -r " +
                                         testing::shell_quote((dir / "data").string()));
  auto sha1_out = testing::run_capture("openssl dgst -sha1 -r " +
                                       testing::shell_quote((dir / "data").string()));
  ASSERT_TRUE(sha256_out && sha1_out);
  // With -r the tool prints the digest first and the file name after it; 32 bytes make 64 hex
  // digits, and SHA-1's 20 bytes make 40.
  EXPECT_EQ(sha256_hex(data), sha256_out->substr(0, 64));
  EXPECT_EQ(hex_encode(sha1(data)), sha1_out->substr(0, 40));

  Sha256 incremental;
  incremental.update(data.substr(0, 7));
  incremental.update(data.substr(7));
  EXPECT_EQ(incremental.finish(), sha256(data));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, Hex) {
  // The length is given because the first byte is NUL, which would end a plain C string at once.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(hex_decode("000FabfF"), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Crypto, Base64) {
  struct Case {
    std::string plain, encoded;
  };
  std::vector<Case> cases = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                             {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
  // Short padding, misplaced padding, a trailing newline and a foreign character are refused
  // rather than skipped.
  for (const char* bad : {"Zg=", "Z===", "Zm=v", "Zm9v\n", "Zm9*", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = random_bytes(16), b = random_bytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm::support
