/*
 * Checks how the artifact storage client derives its Git base URL from the API URL, and how it
 * builds repository URLs, credentials and trace headers from there. The requests are built but
 * never sent, so the addresses need no server behind them. A client is built first and holds the
 * base without its trailing slash; the URL and request helpers then extend that base.
 */
#include "sdk/artifact_storage/client.hpp"

#include <gtest/gtest.h>

#include "sdk/sandbox_proxy.hpp"
#include "support/crypto.hpp"

namespace qm::sdk {
namespace {

TEST(ArtifactStorageClient, GitBaseUrlFromApiUrl) {
  const std::string hosted(kDefaultGitBaseUrl);
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1/", "https://git.example.com"},
      {"https://api.example.com:8443/x?y#z", "https://git.example.com"},
      {"http://api.example.com", "http://git.example.com"},
      {"HTTPS://API.Example.COM/", "https://git.example.com"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://localhost:8080/base///", "http://localhost:8080/base"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://[::1]:9000", hosted},
      {"http://127.0.0.2:9000", hosted},
      {"https://example.com", hosted},
      {"https://apix.example.com", hosted},
      {"not a url", hosted},
      {"", hosted},
  };
  for (const auto& [api, git] : cases) EXPECT_EQ(git_base_url_for_api(api), git) << api;
}

// The Git service and the sandbox proxy are found by one rule from the API URL.
TEST(ArtifactStorageClient, GitBaseFollowsTheRuleOfTheSandboxProxy) {
  for (const char* api : {"https://api.example.com/v1", "http://api.x.dev:8080",
                          "http://localhost:1", "http://127.0.0.1:9000/p", "http://[::1]:9000",
                          "https://example.com", "https://API.Example.COM", "not a url", ""}) {
    SCOPED_TRACE(api);
    EXPECT_EQ(service_base_for_api_url(api, "sandbox", kDefaultSandboxProxyUrl),
              proxy_base_for_api_url(api));
    // The shared rule may leave a trailing slash that git_base_url_for_api removes, so it is
    // stripped here before the two are compared.
    std::string git = service_base_for_api_url(api, "git", kDefaultGitBaseUrl);
    while (git.ends_with('/')) git.pop_back();
    EXPECT_EQ(git_base_url_for_api(api), git);
  }
}

TEST(ArtifactStorageClient, PathSegmentEncoding) {
  EXPECT_EQ(encode_path_segment("a b/c~d"), "a%20b%2Fc~d");
  // Encoding goes byte by byte, so one letter of two UTF-8 bytes becomes two escapes.
  EXPECT_EQ(encode_path_segment("\xc3\xbc"), "%C3%BC");
  EXPECT_EQ(encode_path_segment("A-z.0_9~%"), "A-z.0_9~%25");
  EXPECT_EQ(encode_path_segment(""), "");
}

TEST(ArtifactStorageClient, UrlsAndAuthorization) {
  auto client = build_artifact_storage_client("http://127.0.0.1:1/", "key", std::nullopt);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->git_base_url, "http://127.0.0.1:1");
  EXPECT_EQ(git_remote_url(*client, "p 1", "r"), "http://127.0.0.1:1/p%201/r");
  // The part after the repository is appended as given, so its question mark starts a query;
  // project and repository names are encoded, as the slash in "a/b" shows.
  EXPECT_EQ(repo_url(*client, "p 1", "r", "status?status=active"),
            "http://127.0.0.1:1/project/p%201/repos/r/status?status=active");
  EXPECT_EQ(repo_url(*client, "p", "a/b"), "http://127.0.0.1:1/project/p/repos/a%2Fb");

  // The colon stays even when the password is empty.
  EXPECT_EQ(basic_authorization("user", ""), "Basic " + support::base64_encode("user:"));
  EXPECT_EQ(basic_authorization("x", "tok"), "Basic eDp0b2s=");

  auto a = repo_request(*client, "GET", "p", "r", "refs", "u", "pw");
  auto b = repo_request(*client, "GET", "p", "r", "refs", "u", "pw");
  EXPECT_NE(a.trace_id, b.trace_id);
  // Only the builder is moved out, so a.trace_id can still be compared below.
  auto request = std::move(a.builder).build();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->url, "http://127.0.0.1:1/project/p/repos/r/refs");
  EXPECT_EQ(request->headers.get("Authorization"), basic_authorization("u", "pw"));
  auto traceparent = std::string(*request->headers.get("traceparent"));
  EXPECT_EQ(traceparent.substr(0, 3 + 32), "00-" + a.trace_id);
  // Version 2, trace ID 32, parent ID 16 and flags 2 characters, with three dashes, make 55.
  EXPECT_EQ(traceparent.size(), 55u);
  // The Git service gets nothing of the platform credential.
  EXPECT_FALSE(request->headers.contains("X-Forwarded-Project-Id"));
}

TEST(ArtifactStorageClient, ControlCharacterInCredentialFails) {
  // The line break is caught when the client is built, before there is any request to carry it.
  auto client = build_artifact_storage_client("http://127.0.0.1:1", "bad\nkey", std::nullopt);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().is<SdkError::InvalidHeaderValue>());
}

}  // namespace
}  // namespace qm::sdk
