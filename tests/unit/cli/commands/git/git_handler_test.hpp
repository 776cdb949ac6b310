#pragma once

// The git commands' handlers on the in-process transport: the credential minting of the
// platform and what the Git service's requests must carry.

#include "support/crypto.hpp"
#include "unit/handler_test_support.hpp"

namespace qm::test {

inline constexpr const char* kMint = "/artifact-storage/v1/token";
inline constexpr const char* kRepos = "/project/proj-1/repos";
// The Git service of an API at "api.{rest}" is "git.{rest}".
inline constexpr const char* kGit = "http://git.test";

class GitHandlerTest : public HandlerTest {
 public:
  // One minted credential per command run.
  void mint(int times = 1) {
    http->on("POST", kMint,
             json_reply({{"token", "gtok-0001"},
                         {"tokenType", "git"},
                         {"expiresAt", "2026-12-14T19:00:00Z"},
                         {"gitUsername", "x-git-token"},
                         {"repoPattern", "*"},
                         {"scopes", {"repo:admin", "git:read", "git:write"}}}),
             times);
  }
  // The Git service's requests carry the minted credential as Basic, and nothing of the
  // platform credential.
  void expect_git_request(const RecordedRequest& r) {
    EXPECT_TRUE(r.url.starts_with(kGit)) << r.url;
    EXPECT_EQ(r.header("Authorization"),
              "Basic " + qm::support::base64_encode("x-git-token:gtok-0001"));
    EXPECT_FALSE(r.headers.contains("X-Forwarded-Organization-Id"));
    EXPECT_FALSE(r.headers.contains("X-Forwarded-Project-Id"));
  }
  // Every mint sent this body ("{}" for the whole project), with the platform credential.
  void expect_mints(std::string_view body) {
    for (const auto& m : http->requests_to("POST", kMint)) {
      EXPECT_EQ(m.body, body);
      expect_token_headers(m);
    }
  }
};

}  // namespace qm::test
