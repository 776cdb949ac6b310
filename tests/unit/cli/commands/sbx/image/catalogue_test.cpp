// Paging of the template list: links on the API origin only, and a page limit.

#include "cli/commands/sbx/image/catalogue.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"
#include "unit/http_test_peer.hpp"

namespace qm::cli::sbx::image {
namespace {

using nlohmann::json;

// The environment lookup answers nullopt for every name, so no variable of the machine running the
// tests reaches the client through it.
support::HttpClient plain_client() {
  support::ClientOptions opts;
  opts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return *support::HttpClient::build(std::move(opts));
}

TEST(ImageCatalogue, PageUrls) {
  EXPECT_EQ(*template_page_url("http://api.x//", "/p?a=1"), "http://api.x/p?a=1");
  // 443 is the default port of https, so spelling it out keeps the same origin; the link comes
  // back as it was written.
  EXPECT_EQ(*template_page_url("https://api.x", "https://api.x:443/p"), "https://api.x:443/p");
  // Each of these differs from the base in one part of the origin only: the host, the scheme, then
  // the port.
  for (std::string other : {"https://evil.x/p", "http://api.x/p", "https://api.x:8443/p"}) {
    auto r = template_page_url("https://api.x/", other);
    ASSERT_FALSE(r.has_value()) << other;
    EXPECT_EQ(r.error().text(),
              "refusing to follow image list link " + other + ": it leads away from https://api.x");
  }
}

TEST(ImageCatalogue, RepeatingLinkStopsAtThePageLimit) {
  testing::TempDir dir;
  test::ScriptedPeer peer(dir.path());
  json page = {{"status", 200},
               {"body", json{{"items", json::array({json{{"id", "x"}}})},
                             {"pagination", {{"next", "/again"}}}}
                            .dump()}};
  // Three pages are scripted for a limit of two, so a third request would get an answer and show
  // up in the log.
  peer.script(json::array({page, page, page}));
  int seen = 0;
  std::vector<std::uint64_t> pages;
  auto r = for_each_template(
      plain_client(), peer.url(""), peer.url("/t"),
      [&](const json&) {
        ++seen;
        // False lets the listing go on; the count of two below depends on it.
        return false;
      },
      [&](std::uint64_t n, const std::string&) { pages.push_back(n); }, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to list images: exceeded pagination limit of 2 pages");
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(pages, (std::vector<std::uint64_t>{1, 2}));
  auto log = peer.log();
  ASSERT_EQ(log.size(), 2u);
  // The page size is added to the first request only; a followed link is sent as the server gave
  // it.
  EXPECT_EQ(log[0]["path"], "/t?pageSize=100");
  EXPECT_EQ(log[1]["path"], "/again");
}

TEST(ImageCatalogue, ForeignLinkEndsTheListingBeforeAnyRequestThere) {
  testing::TempDir dir;
  test::ScriptedPeer peer(dir.path());
  // The link carries the peer's own port, so a request that followed it could land in the same
  // log. The single entry expected below shows that none was sent. The test needs peer.url to
  // spell its host in some way other than localhost.
  std::string foreign = "http://localhost:" + std::to_string(peer.port()) + "/steal";
  peer.script(json::array({json{
      {"status", 200},
      {"body", json{{"items", json::array()}, {"pagination", {{"next", foreign}}}}.dump()}}}));
  auto r = for_each_template(plain_client(), peer.url(""), peer.url("/t"),
                             [](const json&) { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<CliError::Other>());
  EXPECT_EQ(peer.log().size(), 1u);
}

TEST(ImageCatalogue, Rendering) {
  EXPECT_EQ(ImageListing(false).text(), "No images found.\n");
  EXPECT_EQ(ImageListing(true).text(), "[]\n");
  // The fixed labels come first and the other members follow in the byte order of their keys.
  // Values start at column 14 counted in characters, not bytes, so the two-byte capital in the
  // last label takes one column. The sharp s becomes SS, and CRLF in the Dockerfile ends a line
  // just as LF does.
  json t = {{"name", "web"},  {"id", "tpl-1"},       {"\xC3\xA9tat", "ok"},
            {"\xC3\x9Fx", 1}, {"x", json::object()}, {"dockerfile", "FROM a\r\nRUN b"}};
  EXPECT_EQ(render_image_describe(t),
            "Name:        web\nID:          tpl-1\nSnapshot ID: -\nDockerfile:\n  FROM a\n  RUN b\n"
            "X:           {}\nSSx:         1\n\xC3\x89tat:        ok\n");
  // A value that is not an object still gets the three fixed lines, with dashes, but no Dockerfile
  // section.
  EXPECT_EQ(render_image_describe(json::array()),
            "Name:        -\nID:          -\nSnapshot ID: -\n");
  // A label of 13 characters or more stays apart from its value; a member's text stays on its
  // line.
  EXPECT_EQ(render_image_describe(json{{"rootfsDiskBytes", 10737418240},
                                       {"abcdefghijkl", "x"},
                                       {"note", "a\nName:        forged"}}),
            "Name:        -\nID:          -\nSnapshot ID: -\n"
            "Abcdefghijkl: x\nNote:        a\\x0aName:        forged\n"
            "RootfsDiskBytes: 10737418240\n");
}

// One character may become two or three, and the digraph must become the full capital U+01C4
// rather than the title-case U+01C5.
TEST(ImageCatalogue, DescribeLabelsUpperCaseTheFirstCharacterFully) {
  // Expected labels from Python's str.upper() of the first character.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC4\xB1k", "Ik"},         // dotless i
      {"\xC5\xBFx", "Sx"},         // long s
      {"\xC5\x89", "\xCA\xBCN"},   // n preceded by apostrophe
      {"\xC2\xB5s", "\xCE\x9Cs"},  // micro sign
      {"\xC7\x86"
       "x",
       "\xC7\x84"
       "x"},  // dz digraph
      {"\xD5\xA1"
       "x",
       "\xD4\xB1"
       "x"},                                     // Armenian ayb
      {"\xD6\x87", "\xD4\xB5\xD5\x92"},          // Armenian ligature ech yiwn
      {"\xEF\xAC\x81le", "FIle"},                // fi ligature
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // iota with dialytika and tonos
      {"1a", "1a"},
  };
  for (const auto& [key, label] : cases) {
    std::string out = render_image_describe(json{{key, 1}});
    // The newline ties the label to the start of a line; the fixed lines above it mean there is
    // one before it.
    EXPECT_NE(out.find("\n" + label + ":"), std::string::npos) << key << "\n" << out;
  }
}

}  // namespace
}  // namespace qm::cli::sbx::image
