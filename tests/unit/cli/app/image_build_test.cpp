#include "cli/app/image_build.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"
#include "unit/fake_docker_engine.hpp"

namespace qm::cli::app {
namespace {

using nlohmann::json;

TEST(AppImageBuild, RegistryHosts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api", std::string(kDefaultRegistryHost)},
      {"team/x", std::string(kDefaultRegistryHost)},
      {"localhost/x", "localhost"},
      {"registry.example:5000/team/api", "registry.example:5000"},
      {"host:5000/x@sha256:abc", "host:5000"},
      {"a.b/c", "a.b"},
  };
  for (const auto& [target, host] : cases) EXPECT_EQ(registry_host(target), host) << target;
  const RegistryCredentials creds = {{"https://r.example/v1/", {{"username", "a"}}},
                                     {"b.example", {{"username", "b"}}}};
  EXPECT_EQ(credentials_for(creds, "r.example").value()["username"], "a");
  EXPECT_EQ(credentials_for(creds, "b.example").value()["username"], "b");
  EXPECT_FALSE(credentials_for(creds, "c.example"));
}

struct Outcome {
  std::string err;
  std::optional<std::string> error;
};

struct Fixture {
  testing::TempDir dir;
  testing::CurrentDir cd{dir.path()};
  Fixture() {
    testing::write_text(
        dir / "app.py",
        "from lib import *\n"
        "api = Image('api', '1.0', 'base:1').copy('src/', '/app/src/').env('K', 'V')\n"
        "web = Image('web', base_image='base:1').run('echo hi')\n");
    testing::write_text(dir / "lib.py", "api = Image('api', 'dup')\n");
    testing::write_text(dir / "src/main.py", "print('hi')\n");
  }
  Outcome run(ImageBuildOptions options, const std::string& host, RegistryCredentials creds = {}) {
    Outcome out;
    ImageBuildEnv env;
    env.docker_host = host;
    env.load_credentials = [creds]() -> std::expected<RegistryCredentials, std::string> {
      return creds;
    };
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

TEST(AppImageBuild, SelectionFailsBeforeDocker) {
  Fixture f;
  testing::write_text(f.dir / "empty.py", "x = 1\n");
  std::filesystem::create_directories(f.dir / "adir");
  EXPECT_EQ(f.run(app("missing.py"), "unix:///nowhere").error,
            "Application file not found: missing.py");
  EXPECT_EQ(f.run(app("adir"), "unix:///nowhere").error, "Application file not found: adir");
  EXPECT_EQ(f.run(app("empty.py"), "unix:///nowhere").error,
            "No Image definitions found in 'empty.py'");
  auto named = app();
  named.image_name = "nope";
  EXPECT_EQ(f.run(named, "unix:///nowhere").error, "No image named 'nope' found in 'app.py'");
  EXPECT_EQ(f.run(app(), "unix:///nowhere").error,
            "Failed to connect to Docker daemon: Socket not found: /nowhere");
  EXPECT_EQ(f.run(app(), "ssh://x").error,
            "Failed to connect to Docker daemon: URI scheme is not supported: ssh://x");
}

TEST(AppImageBuild, BuildsEachImageOnceAndPushes) {
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  auto options = app();
  options.push = true;
  options.repository = "registry.example:5000/team//";
  options.build_envs = {"A=1"};
  const RegistryCredentials creds = {
      {"registry.example:5000", {{"username", "u"}, {"password", "p+/"}}}};
  const Outcome out = f.run(options, engine.host(), creds);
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
  EXPECT_EQ(reqs[1]["registry_config"],
            json({{"registry.example:5000", {{"username", "u"}, {"password", "p+/"}}}}));
  EXPECT_EQ(reqs[2]["query"]["repo"], "registry.example:5000/team/api");
  EXPECT_EQ(reqs[3]["registry_auth"]["password"], "p+/");
}

TEST(AppImageBuild, PushWithoutRepositoryNeedsNoTag) {
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  auto options = app();
  options.push = true;
  options.image_name = "web";
  options.tag = "release";
  const Outcome out = f.run(options, engine.host());
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.err.find("Tagging"), std::string::npos);
  const auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["query"]["t"], "web:release");
  EXPECT_EQ(reqs[2]["path"], "/v1.41/images/web/push");
  EXPECT_EQ(reqs[2]["query"]["tag"], "release");
  EXPECT_EQ(reqs[2]["registry_auth"], json::object());
}

TEST(AppImageBuild, EngineFaults) {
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
    Fixture f;
    testing::FakeDockerEngine engine(scenario);
    auto options = app();
    options.push = true;
    const Outcome out = f.run(options, engine.host());
    EXPECT_EQ(out.error, text);
    // The first image failed: the second is never started.
    EXPECT_EQ(out.err.find("web:latest"), std::string::npos);
    if (scenario == "error-mid-build") {
      EXPECT_TRUE(out.err.ends_with("Step 1/2 : FROM base\ntwo line feeds\n")) << out.err;
    }
    if (scenario == "push-unknown") {
      EXPECT_EQ(out.err.find("not shown"), std::string::npos);
    }
  }
  Fixture f;
  const auto fail = [](std::string_view) -> std::expected<RegistryCredentials, std::string> {
    return std::unexpected(std::string("bad config.json"));
  };
  testing::FakeDockerEngine engine("ok");
  ImageBuildEnv env;
  env.docker_host = engine.host();
  env.load_credentials = [&] { return fail(""); };
  env.err = [](std::string_view) {};
  auto r = build_images(app(), env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to load Docker config: bad config.json");
}

TEST(AppImageBuild, ContextAndTemplateFailuresStopTheRun) {
  Fixture f;
  testing::FakeDockerEngine engine("ok");
  auto with_template = app();
  with_template.template_path = "missing.j2";
  EXPECT_EQ(f.run(with_template, engine.host()).error,
            "Failed to read template 'missing.j2': No such file or directory (os error 2)");
  std::filesystem::remove_all(f.dir / "src");
  const Outcome out = f.run(app(), engine.host());
  EXPECT_EQ(out.error,
            "IO error: No such file or directory (os error 2) when getting metadata for src/");
  EXPECT_EQ(out.err, "");
}

}  // namespace
}  // namespace qm::cli::app
