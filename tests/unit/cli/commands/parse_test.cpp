#include "cli/commands/parse.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseSource, WebAddressesAreLowerCaseSchemesOnly) {
  EXPECT_TRUE(qm::cli::is_web_address("http://x"));
  EXPECT_TRUE(qm::cli::is_web_address("https://x/a.pdf"));
  EXPECT_FALSE(qm::cli::is_web_address("HTTPS://x"));
  EXPECT_FALSE(qm::cli::is_web_address("ftp://x"));
  EXPECT_FALSE(qm::cli::is_web_address("./http://x"));
}

TEST(ParseSource, UploadNameAndCacheKey) {
  EXPECT_EQ(qm::cli::upload_name("dir/sub/report.pdf"), "report.pdf");
  EXPECT_EQ(qm::cli::upload_name("report.pdf"), "report.pdf");
  EXPECT_EQ(qm::cli::upload_name("dir/"), "document");
  EXPECT_EQ(qm::cli::parse_cache_key("url:https://x", std::nullopt), "url:https://x|pages:all");
  EXPECT_EQ(qm::cli::parse_cache_key("file:ab", std::string(" 1-3 \u3000")), "file:ab|pages:1-3");
  EXPECT_EQ(qm::cli::parse_cache_key("file:ab", std::string("   ")), "file:ab|pages:");
}

}  // namespace
