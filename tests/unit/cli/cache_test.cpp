#include "cli/cache.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  support::EnvLookup env = testing::fixed_env({{"HOME", home.path().string()}});
};

TEST_F(CacheTest, EntryPathIsSha256OfKey) {
  fs::path dir = cache_dir("parse", env);
  EXPECT_EQ(dir, home / ".quillmarsh" / "cache" / "parse");
  std::string key = "https://example.com/doc.pdf|pages=1-3 \xC3\xA9";
  auto digest = testing::run_capture(
      "python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest(), "
      "end=\"\")' " +
      testing::shell_quote(key));
  ASSERT_TRUE(digest);
  EXPECT_EQ(cache_entry_path(dir, key), dir / (*digest + ".txt"));
  EXPECT_FALSE(fs::exists(dir));  // computing paths touches nothing
}

TEST_F(CacheTest, WriteThenRead) {
  fs::path dir = cache_dir("pty_tokens", env);
  EXPECT_EQ(cache_read(dir, "never"), std::nullopt);
  cache_write(dir, "k", "text\nwith lines\xC3\xA9");
  cache_write(dir, "empty", "");
  cache_write(dir, "K", "upper");
  EXPECT_EQ(cache_read(dir, "k"), "text\nwith lines\xC3\xA9");
  EXPECT_EQ(cache_read(dir, "empty"), "");
  EXPECT_EQ(cache_read(dir, "K"), "upper");
  EXPECT_NE(cache_entry_path(dir, "k"), cache_entry_path(dir, "K"));
  EXPECT_EQ(testing::file_mode(cache_entry_path(dir, "k")), 0600u);
  cache_write(dir, "k", "replaced");
  EXPECT_EQ(cache_read(dir, "k"), "replaced");
}

TEST_F(CacheTest, HandPlacedFilesAndFailures) {
  fs::path dir = cache_dir("parse", env);
  testing::write_text(cache_entry_path(dir, "by hand"), "placed");
  EXPECT_EQ(cache_read(dir, "by hand"), "placed");
  testing::write_text(cache_entry_path(dir, "latin1"), "caf\xE9");
  EXPECT_EQ(cache_read(dir, "latin1"), std::nullopt);
}

TEST_F(CacheTest, BlockedRootIsSilent) {
  testing::write_text(home / ".quillmarsh", "a regular file");
  fs::path dir = cache_dir("parse", env);
  cache_write(dir, "k", "v");
  EXPECT_EQ(cache_read(dir, "k"), std::nullopt);
}

}  // namespace
}  // namespace qm::cli
