#include "support/net/url.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

// Inputs whose serialisation is compared with an independent WHATWG implementation.
const std::vector<std::string> kInputs = {
    "https://api.example.com",
    "HTTPS://API.Example.COM:443/",
    "http://example.com:80/a/b?q=1#frag",
    "http://example.com:8080",
    "https://example.com:0443/x",
    "http://example.com:/x",
    "  http://example.com/ \n",
    "ht\ttp://exa\nmple.com/",
    "http:example.com/x",
    "http:\\\\example.com\\a\\b",
    "https:////example.com///",
    "http://user:pa ss@example.com/",
    "http://@example.com/",
    "http://a@b@example.com/",
    "http://example.com/a/./b/../c",
    "http://example.com/a/%2e%2E/b",
    "http://example.com/a/..",
    "http://example.com/a/.",
    "http://example.com/ sp\"ace<>`{}",
    "http://example.com/?a b'\"#c d<>`",
    "http://example.com/%zz%41",
    "http://EXAMPLE.com%2Eorg/",
    "http://127.0.0.1:3000/",
    "http://127.1/",
    "http://0x7f.1/",
    "http://0177.0.0.1/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.09/",
    "http://foo.0x/",
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[2001:DB8:0:0:1:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::ffff:192.168.1.1]/",
    "http://[1::2::3]/",
    "http://[::1/",
    "http://exa mple.com/",
    "http://exa<mple.com/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:8a/",
    "https://",
    "http://user@/",
    "ws://example.com:80/socket",
    "wss://example.com:443",
    "ftp://example.com:21/file",
    "file:///tmp/x/../y",
    "file://localhost/etc/hosts",
    "file://server/share",
    "foo://Example.COM:8080/Path/./x?q#f",
    "foo://example.com",
    "foo:///x",
    "foo:/a/b/../c",
    "foo:/.//p",
    "mailto:Someone@Example.com",
    "localhost:8080",
    "localhost:8080/",
    "api.example.com",
    "/relative/path",
    "1http://x",
    "",
    "unix:/run/docker.sock",
    "data:text/plain, a b",
    "javascript:alert(1)",
    // International host names, mapped to ASCII or refused.
    "http://api.b\xC3\xBC"
    "cher.test/",
    "HTTP://B\xC3\x9C"
    "CHER.TEST:8080/x",
    "http://fa\xC3\x9F.de/",
    "http://%C3%BC.test/",
    "http://%FF.test/",
    "http://\xEF\xBC\xA5\xEF\xBD\x98.com/",
    "http://example\xE3\x80\x82"
    "com/",
    "http://\xF0\x9F\x92\xA9.la/",
    "http://XN--BCHER-KVA.test/",
    "http://xn--a.test/",
    "http://xn--.test/",
    "http://a\xE2\x80\x8D"
    "b.test/",
    "http://a\xE2\x80\x8C"
    "b.test/",
    "http://\xD8\xA7"
    "b.test/",
    "http://\xC2\xAD/",
    "http://a-.test/",
    "http://ab--c.test/",
    "http://a..b/",
    "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/",
    "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
    "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94:8900/",
    "http://b\xC3\xBC"
    "cher\xEF\xBC\x8F.test/",
    "file://b\xC3\xBC"
    "cher/x",
    "foo://b\xC3\xBC"
    "cher/",
};

std::string ours(const std::string& s) {
  auto u = parse_url(s);
  return u ? u->serialize() : "FAIL";
}

TEST(Url, AgreesWithAnIndependentParser) {
  if (!testing::run_capture("command -v node >/dev/null && echo yes")) {
    GTEST_SKIP() << "node is not installed";
  }
  std::string json = "[";
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    if (i) json += ",";
    json += "\"";
    for (char c : kInputs[i]) {
      if (c == '"' || c == '\\') json += '\\';
      if (c == '\n') {
        json += "\\n";
      } else if (c == '\t') {
        json += "\\t";
      } else {
        json += c;
      }
    }
    json += "\"";
  }
  json += "]";
  testing::TempDir dir;
  testing::write_text(dir / "in.json", json);
  auto out = testing::run_capture(
      "node -e 'const fs=require(\"fs\");"
      "for (const s of JSON.parse(fs.readFileSync(process.argv[1],\"utf8\"))) {"
      "  try { console.log(new URL(s).href) } catch (e) { console.log(\"FAIL\") } }' " +
      testing::shell_quote((dir / "in.json").string()));
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  for (const auto& input : kInputs) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(ours(input), expected) << "input: " << input;
  }
}

TEST(Url, Parts) {
  auto u = parse_url("HTTPS://user:pw@API.Example.com:8443/a/b?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "api.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path(), "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_TRUE(u->is_special());

  auto d = parse_url("http://localhost");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, std::nullopt);
  EXPECT_EQ(d->port_or_default(), 80);
  EXPECT_EQ(d->path(), "/");

  auto o = parse_url("mailto:a@b");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->has_opaque_path);
  EXPECT_FALSE(o->host);
}

TEST(Url, InternationalHostsMapToAscii) {
  struct Case {
    std::string in;
    std::optional<std::string> host;  // nothing: refused for its host
  };
  const std::vector<Case> cases = {
      {"http://api.b\xC3\xBC"
       "cher.test",
       "api.xn--bcher-kva.test"},
      {"https://API.B\xC3\x9C"
       "CHER.TEST:8443/v1",
       "api.xn--bcher-kva.test"},
      {"http://fa\xC3\x9F.de", "xn--fa-hia.de"},  // nontransitional: the sharp s stays
      {"http://%C3%BC.test", "xn--tda.test"},
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
       "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94:8900",
       "localhost"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127.0.0.1"},
      {"http://a-.test", "a-.test"},
      {"http://a\xE2\x80\x8D"
       "b.test",
       std::nullopt},
      {"http://xn--a.test", std::nullopt},
      {"http://%FF.test", std::nullopt},
      {"http://\xC2\xAD", std::nullopt},
      {"http://b\xC3\xBC"
       "cher\xEF\xBC\x8F.test",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parse_url(c.in);
    ASSERT_EQ(url.has_value(), c.host.has_value());
    if (url) {
      EXPECT_EQ(url->host, c.host);
      EXPECT_EQ(url_host_error(c.in), std::nullopt);
    } else {
      auto error = url_host_error(c.in);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->starts_with("the host name ")) << *error;
    }
  }
  // A text that is no URL for another reason has no host error.
  EXPECT_EQ(url_host_error("not a url"), std::nullopt);
  EXPECT_EQ(url_host_error("http://example.com:99999"), std::nullopt);
  EXPECT_EQ(domain_to_ascii("B\xC3\xBC"
                            "cher.Test"),
            "xn--bcher-kva.test");
}

// One rule for every URL shown: the user information goes; error texts drop the query and
// fragment too. User information may hold a raw "?" or "#", so it runs to the last "@" before
// the first "/": no part of it is ever shown, even where that "@" could have been a query's.
TEST(Url, ShownWithoutSecrets) {
  struct Case {
    const char* in;
    const char* without_userinfo;
    const char* without_secrets;
  };
  for (const auto& c : std::vector<Case>{
           {"http://u:secret@host:8080/path?q=1", "http://host:8080/path?q=1",
            "http://host:8080/path"},
           {"https://user@api.example.com", "https://api.example.com", "https://api.example.com"},
           {"https://u:p@h.example:8/a/b?token=x#f", "https://h.example:8/a/b?token=x#f",
            "https://h.example:8/a/b"},
           {"wss://u:pw@h:1/a/b?token=x#f", "wss://h:1/a/b?token=x#f", "wss://h:1/a/b"},
           {"http://u:se:cret@host/x", "http://host/x", "http://host/x"},
           {"http://a@b@host/x@y", "http://host/x@y", "http://host/x@y"},
           {"http://u:p@[::1]:8080/x", "http://[::1]:8080/x", "http://[::1]:8080/x"},
           {"http://[::1]:8080/x@y", "http://[::1]:8080/x@y", "http://[::1]:8080/x@y"},
           {"http://host/p?mail=a@b", "http://host/p?mail=a@b", "http://host/p"},
           {"http://h/a@b", "http://h/a@b", "http://h/a@b"},
           {"https://api.example.com", "https://api.example.com", "https://api.example.com"},
           {"https://u:p#w@h", "https://h", "https://h"},
           {"https://u:p?w@h/x?q=1#f", "https://h/x?q=1#f", "https://h/x"},
           {"http://u?:p#@h:8/a@b", "http://h:8/a@b", "http://h:8/a@b"},
           {"wss://to#k?en@h/ws#f", "wss://h/ws#f", "wss://h/ws"},
           {"https://u:p#w@h#frag", "https://h#frag", "https://h"},
           {"https://u#p@[::1]:9", "https://[::1]:9", "https://[::1]:9"},
           {"http://host#frag@x", "http://x", "http://x"},
           {"http://host?mail=a@b", "http://b", "http://b"},
           // A special scheme's authority needs no "//": browsers read user information
           // after "http:", "http:/", "http:///" or backslashes too.
           {"http:robot:hunter2@h:1/x", "http:h:1/x", "http:h:1/x"},
           {"HTTPS:/u:p@h/x?q=1#f", "HTTPS:/h/x?q=1#f", "HTTPS:/h/x"},
           {"http:///u:p@h/x", "http:///h/x", "http:///h/x"},
           {"ws:\\\\u:p@h/x", "ws:\\\\h/x", "ws:\\\\h/x"},
           {"https:\\/u:p@h", "https:\\/h", "https:\\/h"},
           {"ftp:u:p@h/x", "ftp:h/x", "ftp:h/x"},
           {"http:h/a@b", "http:h/a@b", "http:h/a@b"},
           // Other schemes have an authority only after "//".
           {"foo:u:p@h", "foo:u:p@h", "foo:u:p@h"},
           {"mailto:a@b", "mailto:a@b", "mailto:a@b"},
           {"not a url", "not a url", "not a url"},
           {"not a url?token=secret", "not a url?token=secret", "not a url"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(url_without_userinfo(c.in), c.without_userinfo);
    EXPECT_EQ(url_without_secrets(c.in), c.without_secrets);
  }
}

}  // namespace
}  // namespace qm::support
