// The client over a transport other than curl's: what reaches the transport (the header step
// and URL check stay the client's) and how a scripted body is read back in its pieces.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/net/http.hpp"
#include "unit/http_mock.hpp"

namespace {

using qm::support::ClientOptions;
using qm::support::HttpClient;
using qm::support::HttpError;
using qm::support::Request;
using qm::test::HttpMock;
using qm::test::Reply;

// Takes the mock by value as a shared pointer, so a test keeps its own handle and can still ask
// the mock what it received once the client has taken this one.
HttpClient client_on(std::shared_ptr<HttpMock> mock, qm::support::Headers defaults = {}) {
  ClientOptions options;
  options.default_headers = std::move(defaults);
  options.transport = std::move(mock);
  auto client = HttpClient::build(std::move(options));
  EXPECT_TRUE(client) << client.error().text();
  return std::move(*client);
}

TEST(HttpTransport, TheTransportGetsMergedHeadersAndTheBody) {
  auto mock = std::make_shared<HttpMock>();
  // The third field of a reply holds the body pieces and the last an error raised while the body
  // is read; both are empty here, so the reply is a bare status.
  mock->on("PUT", "/v1/x", Reply{204, {}, {}, {}, {}});
  auto client = client_on(mock, {{"User-Agent", "ua"}, {"Accept", "application/json"}});
  Request request("PUT", "http://api.test/v1/x?a=1&b=2");
  // Lower case on purpose: it must displace the default "Accept", which shows that names match
  // without regard to case. The request's spelling and position survive, so "accept" comes after
  // "User-Agent".
  request.headers.append("accept", "text/plain");
  request.headers.append("X-Extra", "1");
  request.body = std::string("{\"k\":1}");
  auto response = client.send(std::move(request));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status(), 204);
  EXPECT_EQ(response->url(), "http://api.test/v1/x?a=1&b=2");

  auto seen = mock->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/x");
  EXPECT_EQ(seen[0].query, "a=1&b=2");
  // A request's own header replaces the default of that name; the defaults come first.
  EXPECT_EQ(seen[0].headers.items(),
            (std::vector<qm::support::Header>{
                {"User-Agent", "ua"}, {"accept", "text/plain"}, {"X-Extra", "1"}}));
  EXPECT_EQ(seen[0].json(), nlohmann::json({{"k", 1}}));
  EXPECT_TRUE(mock->unused().empty());
}

TEST(HttpTransport, TheMockSplitsPathAndQuery) {
  struct Case {
    const char* url;
    const char* path;
    const char* query;
  };
  // A URL without a path yields "/", and the fragment is dropped before the query is looked for:
  // in the last row the "?a=1" follows the "#", so it belongs to the fragment and the query is
  // empty. The colons of the bracketed IPv6 host and its port must not upset the split.
  const Case cases[] = {
      {"https://api.test?a=1", "/", "a=1"},
      {"http://[::1]:8080?q", "/", "q"},
      {"https://api.test/v1/x?a=1&b=2#top", "/v1/x", "a=1&b=2"},
      {"https://api.test/v1/x", "/v1/x", ""},
      {"https://api.test#top?a=1", "/", ""},
  };
  for (const auto& c : cases) {
    auto seen = HttpMock::record(Request("GET", c.url));
    EXPECT_EQ(seen.path, c.path) << c.url;
    EXPECT_EQ(seen.query, c.query) << c.url;
  }
}

TEST(HttpTransport, RefusalsComeBeforeTheTransport) {
  auto mock = std::make_shared<HttpMock>();
  auto client = client_on(mock);
  struct Case {
    std::string url;
    std::string header_value;
    std::string error;
  };
  // The first two rows fail on the URL, which the message then names. The third has a good URL and
  // fails on the line feed in its header value, so its message carries no URL.
  for (const auto& c : std::vector<Case>{
           {"ftp://api.test/x", "ok", "builder error for url (ftp://api.test/x)"},
           {"/relative", "ok", "builder error for url (/relative)"},
           {"http://api.test/x", "bad\nvalue", "builder error"},
       }) {
    Request request("GET", c.url);
    request.headers.append("X-Value", c.header_value);
    auto response = client.send(std::move(request));
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().kind, HttpError::Kind::Builder);
    EXPECT_EQ(response.error().message, c.error);
  }
  EXPECT_TRUE(mock->requests().empty());
  // A bad default header is refused when the client is built, as with curl's transport.
  ClientOptions options;
  // The space makes this an invalid header name, so build() itself returns the error and no
  // request is needed to see it.
  options.default_headers.append("Bad Name", "v");
  options.transport = mock;
  EXPECT_FALSE(HttpClient::build(std::move(options)));
}

TEST(HttpTransport, ABodyIsReadInItsPiecesAndCanFailMidway) {
  auto mock = std::make_shared<HttpMock>();
  HttpError dropped{HttpError::Kind::Body, "error reading a body from connection", nullptr};
  // The trailing 2 lets this reply answer both sends to /stream below. Its empty middle piece must
  // not reach the reader, because an empty chunk is how read_chunk() reports the end of the body.
  mock->on("GET", "/stream", Reply{200, {}, {"data: 1\n", "", "data: 2\n"}, {}, {}}, 2);
  mock->on("GET", "/drop", Reply{200, {}, {"part"}, {}, dropped});
  auto client = client_on(mock);

  auto first = client.send(Request("GET", "http://api.test/stream"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->read_chunk(), "data: 1\n");
  EXPECT_EQ(*first->read_chunk(), "data: 2\n");
  EXPECT_EQ(*first->read_chunk(), "");

  auto second = client.send(Request("GET", "http://api.test/stream"));
  ASSERT_TRUE(second);
  std::vector<std::string> seen;
  // Stopping early is a success, not an error, so the result is still true.
  ASSERT_TRUE(second->read_each([&](std::string_view piece) {
    seen.emplace_back(piece);
    return false;  // stops after the first piece
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"data: 1\n"});

  auto third = client.send(Request("GET", "http://api.test/drop"));
  ASSERT_TRUE(third);
  // The send succeeded because the status arrived; the failure shows only here, and bytes()
  // returns the error instead of the partial "part".
  auto body = third->bytes();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "error reading a body from connection");
}

TEST(HttpTransport, StreamedUploadsAreReadWholeAndUnmatchedRequestsFail) {
  auto mock = std::make_shared<HttpMock>();
  mock->on("POST", "/upload", Reply{201, {}, {}, {}, {}});
  auto client = client_on(mock);
  std::string data(40000, 'x');
  std::size_t offset = 0;
  Request upload("POST", "http://api.test/upload");
  // Each call copies at most cap bytes and moves offset on; with a cap of 16384 the calls would
  // return 16384, 16384, 7232 and then 0, which ends the body. The lambda refers to data and
  // offset, so both must outlive the send.
  upload.body = qm::support::StreamBody{
      [&](char* buf, std::size_t cap) -> std::expected<std::size_t, qm::support::IoError> {
        std::size_t n = std::min(cap, data.size() - offset);
        std::copy_n(data.data() + offset, n, buf);
        offset += n;
        return n;
      },
      data.size()};
  ASSERT_TRUE(client.send(std::move(upload)));
  EXPECT_EQ(mock->requests().at(0).body, data);

  // The path is scripted, but for POST only, so the method has to match too.
  auto missing = client.send(Request("DELETE", "http://api.test/upload"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HttpError::Kind::Connect);
  EXPECT_EQ(mock->unmatched(), std::vector<std::string>{"DELETE http://api.test/upload"});
}

// What a caller bounds by the replies' size: every body read whole through the client or a
// copy of it counts, and a body read in pieces or left unread does not.
TEST(HttpTransport, BodiesReadWholeAreCountedAcrossCopies) {
  auto mock = std::make_shared<HttpMock>();
  mock->on("GET", "/whole", Reply{200, {}, {"abc", "de"}, {}, {}}, -1);
  mock->on("GET", "/streamed", Reply{200, {}, {"12345"}, {}, {}}, -1);
  auto client = client_on(mock);
  // Copied before anything is read, so equal totals at the end mean the two share one counter.
  const HttpClient copy = client;
  EXPECT_EQ(client.whole_body_bytes(), 0u);
  ASSERT_EQ(client.send(Request("GET", "http://api.test/whole"))->bytes(), "abcde");
  ASSERT_EQ(copy.send(Request("GET", "http://api.test/whole"))->text(), "abcde");
  auto streamed = client.send(Request("GET", "http://api.test/streamed"));
  ASSERT_EQ(streamed->read_chunk(), "12345");
  (void)client.send(Request("GET", "http://api.test/whole"));
  // Five bytes from bytes() and five from the copy's text(); the streamed "12345" and the response
  // dropped unread add nothing.
  EXPECT_EQ(client.whole_body_bytes(), 10u);
  EXPECT_EQ(copy.whole_body_bytes(), 10u);
  // A new client on the same mock starts from zero: the count belongs to a client and its copies,
  // not to the transport.
  EXPECT_EQ(client_on(mock).whole_body_bytes(), 0u);
}

}  // namespace
