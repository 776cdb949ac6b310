/*
 * Drives build_images from start to finish against a fake Docker engine, with a small project in a
 * temporary folder. The application file is read and its images selected first, then the daemon is
 * contacted, and each image is built, tagged if a repository is given, and pushed before the next
 * one starts. Tests check three things: the progress text, the error text, and the requests the
 * engine recorded. Credentials come from a Docker configuration file in the same folder or from a
 * helper function passed in by the test.
 */
#include "cli/app/image_build.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"
#include "unit/fake_docker_engine.hpp"

namespace qm::cli::app {
namespace {

using nlohmann::json;

TEST(AppImageBuild, RegistryHosts) {
  // The part before the first slash counts as a host only if it holds a dot or a colon or is
  // localhost. So team/x goes to the default registry, while a.b/c goes to a.b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api", std::string(kDefaultRegistryHost)},
      {"team/x", std::string(kDefaultRegistryHost)},
      {"localhost/x", "localhost"},
      {"registry.example:5000/team/api", "registry.example:5000"},
      {"host:5000/x@sha256:abc", "host:5000"},
      {"a.b/c", "a.b"},
  };
  for (const auto& [target, host] : cases) EXPECT_EQ(registry_host(target), host) << target;
}

// Holds the progress text and the error message of one run; no error means that build_images
// succeeded.
struct BuildOutcome {
  std::string err;
  std::optional<std::string> error;
};

// A project folder that is also the current directory, so tests can use relative paths such as
// app.py and src/. dir has to be declared before cd, which is built from its path and destroyed
// ahead of it.
struct Fixture {
  testing::TempDir dir;
  testing::CurrentDir cd{dir.path()};
  Fixture() {
    // lib.py declares a second image named api with the tag dup. The star import makes both
    // visible, and the one in app.py must be the only api that is built. web has no tag and so
    // becomes web:latest.
    testing::write_text(
        dir / "app.py",
        "from lib import *\n"
        "api = Image('api', '1.0', 'base:1').copy('src/', '/app/src/').env('K', 'V')\n"
        "web = Image('web', base_image='base:1').run('echo hi')\n");
    testing::write_text(dir / "lib.py", "api = Image('api', 'dup')\n");
    testing::write_text(dir / "src/main.py", "print('hi')\n");
  }
  // Runs with `docker_config` as the Docker client configuration (none when empty) and
  // `helper` as its credential helpers.
  BuildOutcome run(ImageBuildOptions options, const std::string& host,
                   const std::string& docker_config = "", support::HelperRunner helper = {}) {
    // An empty docker_config does not remove a file written by an earlier run on the same fixture.
    // The last run of the credential helper test depends on that.
    if (!docker_config.empty()) testing::write_text(dir / "docker/config.json", docker_config);
    BuildOutcome out;
    ImageBuildEnv env;
    env.docker_host = host;
    const std::string config_dir = (dir / "docker").string();
    // Every name except DOCKER_CONFIG reads as unset, so variables of the machine running the
    // tests do not influence this lookup. The folder is captured by value, so the function does
    // not depend on the local string.
    env.docker_config.env = [config_dir](std::string_view name) -> std::optional<std::string> {
      if (name == "DOCKER_CONFIG") return config_dir;
      return std::nullopt;
    };
    env.docker_config.runner = std::move(helper);
    env.err = [&](std::string_view s) { out.err += s; };
    if (auto r = build_images(options, env); !r) out.error = r.error().text();
    return out;
  }
};

ImageBuildOptions app(std::string path = "app.py") {
  ImageBuildOptions o;
  o.application_file_path = std::move(path);
  return o;
}

// Without a repository the image is pushed under its own name; with one it is tagged for that
// repository first.
ImageBuildOptions pushed(std::optional<std::string> repository = std::nullopt) {
  auto o = app();
  o.push = true;
  o.repository = std::move(repository);
  return o;
}

// The host names a socket that does not exist, so any attempt to connect would give a different
// error. Getting the selection messages instead shows that the images are chosen before Docker is
// contacted.
TEST(AppImageBuild, SelectionFailsBeforeDocker) {
  Fixture f;
  testing::write_text(f.dir / "empty.py", "x = 1\n");
  std::filesystem::create_directories(f.dir / "adir");
  EXPECT_EQ(f.run(app("missing.py"), "unix:///nowhere").error,
            "Application file not found: missing.py");
  // Only nothing there is "not found": a folder is named as what it is.
  const BuildOutcome folder = f.run(app("adir"), "unix:///nowhere");
  EXPECT_EQ(folder.error, "No Image definitions found in 'adir'");
  EXPECT_EQ(folder.err,
            "Warning: adir was not read: not a regular file: a directory; images it declares are "
            "not built\n");
  EXPECT_EQ(f.run(app("empty.py"), "unix:///nowhere").error,
            "No Image definitions found in 'empty.py'");
  auto named = app();
  named.image_name = "nope";
  EXPECT_EQ(f.run(named, "unix:///nowhere").error, "No image named 'nope' found in 'app.py'");
  // Here the selection succeeds, so the run gets as far as the connection and reports the missing
  // socket.
  EXPECT_EQ(f.run(app(), "unix:///nowhere").error,
            "Failed to connect to Docker daemon: Socket not found: /nowhere");
  EXPECT_EQ(f.run(app(), "ssh://x").error,
            "Failed to connect to Docker daemon: URI scheme is not supported: ssh://x");
}

TEST(AppImageBuild, BuildsEachImageOnceAndPushes) {
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  // The slashes at the end must be removed: the expected target is
  // registry.example:5000/team/api:1.0, with a single slash before the image name.
  auto options = pushed("registry.example:5000/team//");
  options.build_envs = {"A=1"};
  const BuildOutcome out = f.run(options, engine.host(),
                                 R"({"auths": {"registry.example:5000": {"auth": "dTpwKy8="}}})");
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(
      out.err,
      "\n📦 Building `api:1.0`...\nStep 1/2 : FROM base\ntwo line feeds\nSuccessfully built 0123\n✅ "
      "Built `api:1.0`\n"
      "🏷️  Tagging `api:1.0` → `registry.example:5000/team/api:1.0`\n"
      "⬆️  Pushing `registry.example:5000/team/api:1.0`...\nThe push refers to repository "
      "[x]\nPushing\n\n"
      "latest: digest: sha256:abc size: 1\n✅ Pushed `registry.example:5000/team/api:1.0`\n"
      "\n📦 Building `web:latest`...\nStep 1/2 : FROM base\ntwo line feeds\nSuccessfully built "
      "0123\n✅ Built `web:latest`\n"
      "🏷️  Tagging `web:latest` → `registry.example:5000/team/web:latest`\n"
      "⬆️  Pushing `registry.example:5000/team/web:latest`...\nThe push refers to repository "
      "[x]\nPushing\n\n"
      "latest: digest: sha256:abc size: 1\n✅ Pushed `registry.example:5000/team/web:latest`\n");
  const auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 7u);  // ping, then build, tag, push per image
  EXPECT_EQ(reqs[1]["query"]["t"], "api:1.0");
  // The build request carries credentials keyed by registry host, because base images may have to
  // be pulled; the push request further down carries only the entry for its own registry.
  EXPECT_EQ(reqs[1]["registry_config"], json({{"registry.example:5000",
                                               {{"serveraddress", "registry.example:5000"},
                                                {"username", "u"},
                                                {"password", "p+/"}}}}));
  // The repo value has no tag in it, although the progress text shows the full name with 1.0.
  EXPECT_EQ(reqs[2]["query"]["repo"], "registry.example:5000/team/api");
  EXPECT_EQ(reqs[3]["registry_auth"]["password"], "p+/");
}

TEST(AppImageBuild, PushWithoutRepositoryNeedsNoTag) {
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  auto options = pushed();
  options.image_name = "web";
  // web declares no tag of its own, and the tag option replaces the default latest in both the
  // build and the push request.
  options.tag = "release";
  const BuildOutcome out = f.run(options, engine.host());
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.err.find("Tagging"), std::string::npos);
  const auto reqs = engine.requests();
  // Ping, build and push: with no repository there is no tag request in between.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["query"]["t"], "web:release");
  EXPECT_EQ(reqs[2]["path"], "/v1.41/images/web/push");
  EXPECT_EQ(reqs[2]["query"]["tag"], "release");
  // No configuration file was written, so the push still goes ahead, with an empty object as its
  // credentials.
  EXPECT_EQ(reqs[2]["registry_auth"], json::object());
}

TEST(AppImageBuild, EngineFaults) {
  // Faults with a message are wrapped in the name of the stage, "Build error" or "Push error";
  // those without one read "Build failed" or "Push failed" with a fixed text. A failing ping is
  // reported as an unreachable daemon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error-mid-build", "Build error: Docker stream error: RUN failed: exit 1"},
      {"error-no-message", "Build failed: unknown build error"},
      {"empty-500", "Build error: Docker responded with status code 500: (empty response)"},
      {"push-error",
       "Push error: Docker stream error: denied: requested access to the resource is denied"},
      {"push-unknown", "Push failed: unknown push error"},
      {"ping-500",
       "Docker daemon not reachable: Docker responded with status code 500: engine is sick. Is "
       "Docker running?"},
  };
  for (const auto& [scenario, text] : cases) {
    SCOPED_TRACE(scenario);
    // Each scenario gets a new project and engine, so nothing recorded or written by one can
    // affect the next.
    Fixture f;
    testing::FakeDockerEngine engine(scenario);
    const BuildOutcome out = f.run(pushed(), engine.host());
    EXPECT_EQ(out.error, text);
    // The first image failed: the second is never started.
    EXPECT_EQ(out.err.find("web:latest"), std::string::npos);
    // Output received before the fault stays visible and is the last thing printed, with no
    // success line after it.
    if (scenario == "error-mid-build") {
      EXPECT_TRUE(out.err.ends_with("Step 1/2 : FROM base\ntwo line feeds\n")) << out.err;
    }
    if (scenario == "push-unknown") {
      EXPECT_EQ(out.err.find("not shown"), std::string::npos);
    }
  }
  // The configuration is read even for a build without a push, and a malformed one stops the run
  // before any progress text is printed.
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  const BuildOutcome out = f.run(app(), engine.host(), R"({"auths": []})");
  EXPECT_EQ(out.error, "Failed to load Docker config: " + (f.dir / "docker/config.json").string() +
                           ": auths is not a JSON object");
  EXPECT_EQ(out.err, "");
}

// A credential helper may hand out short-lived credentials: it is asked again for each build
// and each push, never once for the whole run.
TEST(AppImageBuild, CredentialHelperIsAskedForEachBuildAndPush) {
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  auto options = pushed("registry.example:5000/team");
  std::vector<std::string> calls;
  const auto helper =
      [&](const std::string& program, const std::vector<std::string>& args,
          std::string_view input) -> std::expected<support::HelperOutput, std::string> {
    // The call is recorded before the token is made, so the first answer is token-1. The number
    // shows which request used which answer, and a cached credential would show up as a repeated
    // number.
    calls.push_back(fmt::format("{} {} {}", program, args.at(0), input));
    return support::HelperOutput{
        0, fmt::format(R"({{"Username":"u","Secret":"token-{}"}})", calls.size()), ""};
  };
  const BuildOutcome out = f.run(
      options, engine.host(), R"({"credHelpers": {"registry.example:5000": "rotating"}})", helper);
  ASSERT_FALSE(out.error) << *out.error;
  // Two images, each with one build and one push, make four calls.
  EXPECT_EQ(calls,
            std::vector<std::string>(4, "docker-credential-rotating get registry.example:5000"));
  const auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 7u);  // ping, then build, tag, push per image
  // The tag requests at positions 2 and 5 carry no token, so tokens 1 to 4 belong to requests 1,
  // 3, 4 and 6.
  EXPECT_EQ(reqs[1]["registry_config"]["registry.example:5000"]["password"], "token-1");
  EXPECT_EQ(reqs[3]["registry_auth"]["password"], "token-2");
  EXPECT_EQ(reqs[4]["registry_config"]["registry.example:5000"]["password"], "token-3");
  EXPECT_EQ(reqs[6]["registry_auth"]["password"], "token-4");

  // A helper that fails when asked for a push ends the run there, after the build.
  calls.clear();
  const auto failing =
      [&](const std::string& program, const std::vector<std::string>& args,
          std::string_view input) -> std::expected<support::HelperOutput, std::string> {
    // calls was just cleared, so the first request, for the build of api, is answered by helper,
    // which adds an entry. The next request, for its push, finds that entry and fails with status
    // 1.
    if (!calls.empty()) return support::HelperOutput{1, "", "keychain locked\n"};
    return helper(program, args, input);
  };
  testing::FakeDockerEngine second("ok");
  // The empty configuration argument keeps the credHelpers file from the previous run in place, so
  // the helper is still consulted.
  const BuildOutcome failed = f.run(options, second.host(), "", failing);
  EXPECT_EQ(failed.error,
            "Failed to load Docker config: docker-credential-rotating get failed for "
            "registry.example:5000: keychain locked");
  EXPECT_NE(failed.err.find("✅ Built `api:1.0`"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find("Pushed"), std::string::npos) << failed.err;
}

TEST(AppImageBuild, ContextAndTemplateFailuresStopTheRun) {
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  auto with_template = app();
  with_template.template_path = "missing.j2";
  EXPECT_EQ(f.run(with_template, engine.host()).error,
            "Failed to read template 'missing.j2': No such file or directory (os error 2)");
  // The api image copies src/, so removing the folder makes its build context fail. The empty
  // progress text shows that this happens before the build is announced.
  std::filesystem::remove_all(f.dir / "src");
  const BuildOutcome out = f.run(app(), engine.host());
  EXPECT_EQ(out.error,
            "IO error: No such file or directory (os error 2) when getting metadata for src/");
  EXPECT_EQ(out.err, "");
}

}  // namespace
}  // namespace qm::cli::app
