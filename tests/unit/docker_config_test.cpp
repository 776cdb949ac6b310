/*
 * Exercises the search for a Docker client configuration and the loading of registry credentials
 * from it, using files in a temporary directory. Environment variables come from a map and helper
 * replies from a script, both handed over as functions, so the machine's own Docker set-up plays
 * no part. The last test passes no runner and starts a real program found through PATH.
 */
#include "support/docker_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core_test_support.hpp"

namespace qm::support {
namespace {

using testing::TempDir;
using testing::write_text;

struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  // The returned function holds a pointer to this object, so the Env must outlive its use. A name
  // absent from the map counts as unset, not as empty. std::less<> lets find take the string_view
  // without building a string.
  EnvLookup lookup() const {
    return [this](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// A scripted credential helper: replies by program and input; records the calls.
struct FakeHelpers {
  std::map<std::string, HelperOutput> replies;  // "program arg input"
  std::vector<std::string> calls;
  HelperRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args,
                  std::string_view input) -> std::expected<HelperOutput, std::string> {
      // A list call has empty input, which leaves a trailing blank: its reply is keyed
      // "docker-credential-desktop list ". at(0) throws if a call comes without arguments.
      std::string key = program + " " + args.at(0) + " " + std::string(input);
      calls.push_back(key);
      auto it = replies.find(key);
      if (it == replies.end())
        return HelperOutput{1, "credentials not found in native keychain\n", ""};
      return it->second;
    };
  }
};

TEST(DockerConfig, DockerConfigDirWinsOverHome) {
  TempDir dir;
  Env env{{{"HOME", (dir / "home").string()}, {"DOCKER_CONFIG", (dir / "dc").string()}}};
  EXPECT_EQ(docker_config_path({.env = env.lookup()}), std::nullopt);
  write_text(dir / "home/.docker/config.json", "{}");
  // DOCKER_CONFIG is set but its directory holds no file yet, so the one under HOME is the
  // fallback.
  EXPECT_EQ(docker_config_path({.env = env.lookup()}), dir / "home/.docker/config.json");
  write_text(dir / "dc/config.json", "{}");
  EXPECT_EQ(docker_config_path({.env = env.lookup()}), dir / "dc/config.json");
  // The temporary Env lives until the end of this full expression, which covers the load. Having
  // no file at all is a success with an empty map.
  auto none = load_docker_credentials({.env = Env{{{"HOME", (dir / "x").string()}}}.lookup()});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(DockerConfig, AuthsHelpersAndStore) {
  TempDir dir;
  Env env{{{"DOCKER_CONFIG", dir.path().string()}}};
  write_text(dir / "config.json", R"({
    "auths": {
      "a.example": {"auth": "dXNlcjpwYTpzcw=="},
      "b.example": {"username": "bob", "password": "pw", "identitytoken": "tok"},
      "c.example": {"username": "only-user"},
      "https://index.docker.io/v1/": {},
      "d.example": {"auth": "eDp5"}
    },
    "credHelpers": {"d.example": "ecr", "e.example": "gcr"},
    "credsStore": "desktop"
  })");
  FakeHelpers helpers;
  helpers.replies["docker-credential-desktop list "] = {0, R"({"f.example":"fred"})", ""};
  helpers.replies["docker-credential-desktop get https://index.docker.io/v1/"] = {
      0, R"({"ServerURL":"x","Username":"hub","Secret":"hubpw"})", ""};
  helpers.replies["docker-credential-desktop get f.example"] = {
      0, R"({"ServerURL":"f.example","Username":"<token>","Secret":"idtok"})", ""};
  helpers.replies["docker-credential-ecr get d.example"] = {
      0, R"({"Username":"AWS","Secret":"ecrpw"})", ""};
  auto creds = load_docker_credentials({.env = env.lookup(), .runner = helpers.runner()});
  ASSERT_TRUE(creds.has_value()) << creds.error();
  auto& c = *creds;
  // Five names from auths, e.example from credHelpers alone and f.example from the store's list
  // make seven; d.example occurs twice but counts once.
  EXPECT_EQ(c.size(), 7u);
  EXPECT_EQ(c["a.example"].username, "user");
  // Only the first colon separates name and password, so the password keeps its own.
  EXPECT_EQ(c["a.example"].password, "pa:ss");
  EXPECT_EQ(c["b.example"].identity_token, "tok");
  EXPECT_EQ(c["b.example"].username, "bob");
  EXPECT_EQ(c["c.example"].password, std::nullopt);
  EXPECT_EQ(c["https://index.docker.io/v1/"].password, "hubpw");
  EXPECT_EQ(c["f.example"].identity_token, "idtok");
  // The username "<token>" marks the secret as an identity token, so no username is kept.
  EXPECT_EQ(c["f.example"].username, std::nullopt);
  EXPECT_EQ(c["d.example"].password, "ecrpw");  // its own helper, not the store
  EXPECT_TRUE(c.contains("e.example"));         // helper had nothing: known, no credential
  EXPECT_EQ(c["e.example"].username, std::nullopt);
  EXPECT_EQ(std::count(helpers.calls.begin(), helpers.calls.end(),
                       "docker-credential-desktop get d.example"),
            0);
}

TEST(DockerConfig, FailuresNameTheFileButNoSecret) {
  TempDir dir;
  Env env{{{"DOCKER_CONFIG", dir.path().string()}}};
  write_text(dir / "config.json", "{\"auths\": ");
  auto bad = load_docker_credentials({.env = env.lookup()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with((dir / "config.json").string() + ": ")) << bad.error();

  write_text(dir / "config.json", R"({"credHelpers": {"r.example": "broken"}})");
  FakeHelpers helpers;
  // Exit status 2 with a text on standard error fails the whole load, unlike the not-found reply
  // above. The expected message drops the final newline.
  helpers.replies["docker-credential-broken get r.example"] = {2, "", "keychain locked\n"};
  auto failed = load_docker_credentials({.env = env.lookup(), .runner = helpers.runner()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "docker-credential-broken get failed for r.example: keychain locked");
}

TEST(DockerConfig, RealHelperProgramRunsWithoutAShell) {
  TempDir dir;
  // The registry name reaches the helper on standard input, never on a command line.
  write_text(dir / "bin/docker-credential-t",
             "#!/bin/sh\n[ \"$1\" = get ] || exit 3\nread reg\n"
             "printf '{\"Username\":\"u-%s\",\"Secret\":\"s\"}' \"$reg\"\n");
  std::filesystem::permissions(dir / "bin/docker-credential-t", std::filesystem::perms::owner_all);
  testing::EnvVar path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  // The delimiter j is needed because the JSON contains )" which would end a plain raw string.
  write_text(dir / "config.json", R"j({"credHelpers": {"reg;$(touch pwned)": "t"}})j");
  Env env{{{"DOCKER_CONFIG", dir.path().string()}}};
  auto creds = load_docker_credentials({.env = env.lookup()});
  ASSERT_TRUE(creds.has_value()) << creds.error();
  EXPECT_EQ((*creds)["reg;$(touch pwned)"].username, "u-reg;$(touch pwned)");
  // A shell would have run the touch inside the registry name and left this file in the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // A program that cannot be started gives an error; a HelperOutput stands for one that ran,
  // whatever its exit status.
  auto missing = default_helper_runner()("docker-credential-absent-xyz", {"get"}, "r");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error(),
      "failed to start 'docker-credential-absent-xyz': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm::support
