/*
 * Drives the Docker credential lookup end to end: the environment picks a config.json, its entries
 * are read, and credential helpers fill in or override them. Env stands in for the process
 * environment and FakeHelpers for the helper programs, so a test scripts the replies and then
 * checks the results and, where it matters, which helpers were asked. Two entry points are
 * covered, one that gathers every known registry and one that resolves a single host. The last
 * test uses the real runner with a script found through PATH.
 */
#include "support/docker_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using testing::write_text;

struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  EnvLookup lookup() const {
    // The lambda keeps a pointer to this Env, so the Env must outlive the lookup. A temporary Env
    // works only within the full expression that creates it, as in the call for a missing home
    // below.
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
      // The input always follows a space, so a request without input has a key ending in one:
      // "docker-credential-desktop list ".
      std::string key = program + " " + args.at(0) + " " + std::string(input);
      // Recorded before the reply is looked up, so requests nobody scripted show up in the call
      // checks too.
      calls.push_back(key);
      auto it = replies.find(key);
      // An unscripted request answers as a helper that has no such entry: status 1 and this text.
      // The loader takes that as "no credential", not as a failure, so tests script only the
      // replies they need.
      if (it == replies.end())
        return HelperOutput{1, "credentials not found in native keychain\n", ""};
      return it->second;
    };
  }
};

TEST(DockerConfig, DockerConfigDirWinsOverHome) {
  TempDir dir;
  Env env{{{"HOME", (dir / "home").string()}, {"DOCKER_CONFIG", (dir / "dc").string()}}};
  // Both variables are set but neither file exists yet: a path is returned only for a file that is
  // there.
  EXPECT_EQ(docker_config_path({.env = env.lookup()}), std::nullopt);
  write_text(dir / "home/.docker/config.json", "{}");
  // DOCKER_CONFIG is set here too, but its directory holds no config.json, so the one under HOME
  // is used until the next write.
  EXPECT_EQ(docker_config_path({.env = env.lookup()}), dir / "home/.docker/config.json");
  write_text(dir / "dc/config.json", "{}");
  EXPECT_EQ(docker_config_path({.env = env.lookup()}), dir / "dc/config.json");
  auto none = load_docker_credentials({.env = Env{{{"HOME", (dir / "x").string()}}}.lookup()});
  // Having no configuration at all is a success with no credentials, not an error.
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
  // The user name "<token>" marks the secret as an identity token, so the checks below expect the
  // token set and no user name.
  helpers.replies["docker-credential-desktop get f.example"] = {
      0, R"({"ServerURL":"f.example","Username":"<token>","Secret":"idtok"})", ""};
  helpers.replies["docker-credential-ecr get d.example"] = {
      0, R"({"Username":"AWS","Secret":"ecrpw"})", ""};
  auto creds = load_docker_credentials({.env = env.lookup(), .runner = helpers.runner()});
  ASSERT_TRUE(creds.has_value()) << creds.error();
  auto& c = *creds;
  // Five registries from auths, e.example from credHelpers and f.example from the store's list;
  // d.example is in both sections but counts once.
  EXPECT_EQ(c.size(), 7u);
  EXPECT_EQ(c["a.example"].username, "user");
  // The password may itself contain a colon: only the first one separates it from the user name.
  EXPECT_EQ(c["a.example"].password, "pa:ss");
  EXPECT_EQ(c["b.example"].identity_token, "tok");
  EXPECT_EQ(c["b.example"].username, "bob");
  EXPECT_EQ(c["c.example"].password, std::nullopt);
  EXPECT_EQ(c["https://index.docker.io/v1/"].password, "hubpw");
  EXPECT_EQ(c["f.example"].identity_token, "idtok");
  EXPECT_EQ(c["f.example"].username, std::nullopt);
  EXPECT_EQ(c["d.example"].password, "ecrpw");  // its own helper, not the store
  EXPECT_TRUE(c.contains("e.example"));         // helper had nothing: known, no credential
  EXPECT_EQ(c["e.example"].username, std::nullopt);
  EXPECT_EQ(std::count(helpers.calls.begin(), helpers.calls.end(),
                       "docker-credential-desktop get d.example"),
            0);
}

// Looking up one registry host runs at most one helper, and never the store's list.
TEST(DockerConfig, CredentialsForOneHost) {
  TempDir dir;
  Env env{{{"DOCKER_CONFIG", dir.path().string()}}};
  write_text(dir / "config.json", R"({
    "auths": {
      "https://r.example/v1/": {"username": "a"},
      "b.example": {"username": "b"},
      "s.example": {"username": "from-file"}
    },
    "credHelpers": {"h.example": "hh"},
    "credsStore": "store"
  })");
  FakeHelpers helpers;
  helpers.replies["docker-credential-hh get h.example"] = {0, R"({"Username":"h","Secret":"x"})",
                                                           ""};
  helpers.replies["docker-credential-store get s.example"] = {
      0, R"({"Username":"from-store","Secret":"x"})", ""};
  auto config = DockerConfig::load({.env = env.lookup(), .runner = helpers.runner()});
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(helpers.calls.empty());  // loading runs no helper
  struct Case {
    std::string host;
    std::optional<std::pair<std::string, std::string>> found;  // registry, username
    std::string call;
  };
  // r.example is found under its URL key, and the helper is asked with that key as the file spells
  // it. The store has no reply for r.example or b.example, so the file's entry stands; for
  // s.example the store's answer beats the file. h.example is named only in credHelpers, and
  // c.example nowhere, so the store is asked for the bare host.
  for (const auto& c : std::vector<Case>{
           {"r.example",
            {{"https://r.example/v1/", "a"}},
            "docker-credential-store get https://r.example/v1/"},
           {"b.example", {{"b.example", "b"}}, "docker-credential-store get b.example"},
           {"s.example", {{"s.example", "from-store"}}, "docker-credential-store get s.example"},
           {"h.example", {{"h.example", "h"}}, "docker-credential-hh get h.example"},
           {"c.example", std::nullopt, "docker-credential-store get c.example"},
       }) {
    // The configuration is shared by the cases, so the record is emptied to let each one be
    // compared with exactly one call.
    helpers.calls.clear();
    auto got = config->credentials_for_host(c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error();
    EXPECT_EQ(helpers.calls, std::vector<std::string>{c.call}) << c.host;
    ASSERT_EQ(got->has_value(), c.found.has_value()) << c.host;
    if (!c.found) continue;
    EXPECT_EQ((*got)->first, c.found->first) << c.host;
    EXPECT_EQ((*got)->second.username, c.found->second) << c.host;
  }
  // Without a store nothing runs for a registry the file does not name.
  write_text(dir / "config.json", R"({"auths": {"b.example": {"username": "b"}}})");
  helpers.calls.clear();
  config = DockerConfig::load({.env = env.lookup(), .runner = helpers.runner()});
  ASSERT_TRUE(config) << config.error();
  // Equal only if the lookup succeeded and found nothing; a failed lookup would not compare equal
  // to nullopt.
  EXPECT_EQ(config->credentials_for_host("c.example"), std::nullopt);
  EXPECT_EQ(config->credentials_for_host("b.example").value()->second.username, "b");
  EXPECT_TRUE(helpers.calls.empty());
}

TEST(DockerConfig, FailuresNameTheFileButNoSecret) {
  TempDir dir;
  Env env{{{"DOCKER_CONFIG", dir.path().string()}}};
  write_text(dir / "config.json", "{\"auths\": ");
  auto bad = load_docker_credentials({.env = env.lookup()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with((dir / "config.json").string() + ": ")) << bad.error();

  // A configuration that never ends, or that would wait for a writer, is refused rather than
  // read.
  fs::remove(dir / "config.json");
  // The link is followed before the type is judged: the message speaks of a device, not of a link.
  fs::create_symlink("/dev/zero", dir / "config.json");
  auto endless = load_docker_credentials({.env = env.lookup()});
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error(), (dir / "config.json").string() + ": not a regular file: a device");
  fs::remove(dir / "config.json");
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that opened it
  // that way would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);
  auto waits = load_docker_credentials({.env = env.lookup()});
  ASSERT_FALSE(waits.has_value());
  EXPECT_EQ(waits.error(),
            (dir / "config.json").string() + ": not a regular file: a named pipe (FIFO)");
  fs::remove(dir / "config.json");

  write_text(dir / "config.json", R"({"credHelpers": {"r.example": "broken"}})");
  FakeHelpers helpers;
  // Status 2 with a message on the error stream is a real failure, unlike the not-found reply, and
  // fails the whole load. The message is quoted without its newline.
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
  // The script is started directly as a program, so it needs the execute bit.
  std::filesystem::permissions(dir / "bin/docker-credential-t", std::filesystem::perms::owner_all);
  testing::EnvVar path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  // The raw string needs the delimiter j because the JSON itself contains a parenthesis followed
  // by a quote, which would end a plain R"( literal.
  write_text(dir / "config.json", R"j({"credHelpers": {"reg;$(touch pwned)": "t"}})j");
  Env env{{{"DOCKER_CONFIG", dir.path().string()}}};
  auto creds = load_docker_credentials({.env = env.lookup()});
  ASSERT_TRUE(creds.has_value()) << creds.error();
  // The name comes back unchanged, so nothing expanded the $(...) on the way; had a shell run it,
  // a file "pwned" would be in the working directory.
  EXPECT_EQ((*creds)["reg;$(touch pwned)"].username, "u-reg;$(touch pwned)");
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // A helper that cannot be started is an error from the runner itself, distinct from a
  // HelperOutput with a non-zero status.
  auto missing = default_helper_runner()("docker-credential-absent-xyz", {"get"}, "r");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error(),
      "failed to start 'docker-credential-absent-xyz': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm::support
