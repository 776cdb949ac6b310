/*
 * Checks how Dockerfile text, or a bare image reference, becomes a build plan. The text is first
 * split into logical instructions that keep their starting line numbers, which warnings and error
 * messages then quote. From those instructions come the final base image, the other images a build
 * may need, and the instructions that have no effect. Name and build context come from the
 * Dockerfile's path, so some cases run inside a temporary current directory. An import takes only
 * a reference and gets a one-line Dockerfile made for it.
 */
#include "cli/image_build/plan.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"

namespace qm::cli::sbx::image {
namespace {

using Strings = std::vector<std::string>;
using K = ImageReferenceWarningKind;

// A failed plan is recorded with its input and error text, then replaced by an empty plan, so the
// caller's comparisons go on without dereferencing a missing value. No name is passed, so the
// plan's name is derived from `path`.
DockerfilePlan plan_ok(const std::string& text, const std::string& path = "/src/app/Dockerfile") {
  auto p = plan_dockerfile(path, text, std::nullopt);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().text());
  return p ? *p : DockerfilePlan{};
}

TEST(DockerfilePlan, LogicalLines) {
  using I = DockerfileInstruction;
  EXPECT_EQ(dockerfile_instructions("RUN a \\\n   b \\\n  c\nFROM x\n"),
            (std::vector<I>{{1, "RUN a b c"}, {4, "FROM x"}}));
  // A comment line inside a continuation ends the instruction there.
  EXPECT_EQ(dockerfile_instructions("RUN a \\\n# note\nb\n"),
            (std::vector<I>{{1, "RUN a"}, {3, "b"}}));
  // The carriage return is not part of the instruction, and a backslash at the very end of the
  // text is dropped although no line follows it.
  EXPECT_EQ(dockerfile_instructions("FROM a\r\nRUN x \\"),
            (std::vector<I>{{1, "FROM a"}, {2, "RUN x"}}));
  EXPECT_EQ(dockerfile_instructions("\\\n\nFROM alpine\n"), (std::vector<I>{{1, "FROM alpine"}}));
  EXPECT_EQ(dockerfile_instructions("  # c\n\n"), std::vector<I>{});
}

TEST(DockerfilePlan, StagesCandidatesAndWarnings) {
  struct Case {
    std::string text;
    std::string base;
    // Images named besides the final base, without stage names, `scratch` in either case, or the
    // base itself. Order matters: with alpine as an earlier stage and a COPY from nginx:latest,
    // the COPY source comes first and the stage's base after it.
    Strings candidates;
    // True when the last FROM names a declared stage. Its own alias counts, as in `FROM base AS
    // base`.
    bool base_is_stage;
  };
  const Case cases[] = {
      {"FROM ubuntu:22.04\n", "ubuntu:22.04", {}, false},
      {"FROM debian AS build\nCOPY --from=build /out /app\nFROM alpine\n",
       "alpine",
       {"debian"},
       false},
      {"FROM base AS base\n", "base", {}, true},
      {"FROM debian:12 AS builder\nFROM builder\n", "builder", {"debian:12"}, true},
      {"FROM alpine\nFROM alpine\n", "alpine", {}, false},
      {"FROM a\nCOPY --from nginx:latest /etc/nginx /etc/nginx\n", "a", {"nginx:latest"}, false},
      {"FROM a\nCOPY --from= /x /y\n", "a", {}, false},
      {"FROM a\nCOPY --from=0 /a /b\n", "a", {"0"}, false},
      {"FROM a\nRUN --mount=type=cache,from=cachestage,target=/c make\n",
       "a",
       {"cachestage"},
       false},
      {"FROM a\nRUN --mount=type=cache,FROM=x make\n", "a", {}, false},
      {"from ubuntu as Builder\n", "ubuntu", {}, false},
      {"FROM --platform=linux/amd64 ubuntu\n", "ubuntu", {}, false},
      {"FROM --platform linux/amd64 ubuntu\n", "ubuntu", {}, false},
      {"FROM ubuntu AS a b\nFROM a\n", "a", {"ubuntu"}, true},
      {"FROM ubuntu #comment\n", "ubuntu", {}, false},
      // Only a reference that is all "." or ".." is no path segment.
      {"FROM ...\nFROM x/..\n", "x/..", {"..."}, false},
      {"FROM alpine AS base\nCOPY --from=nginx:latest /a /b\nFROM debian\n",
       "debian",
       {"nginx:latest", "alpine"},
       false},
      {"FROM \"ubuntu:22.04\" AS 'build'\n", "ubuntu:22.04", {}, false},
      {"FROM scratch\nFROM x\n", "x", {}, false},
      {"FROM a\nCOPY --from=SCRATCH /a /b\nCOPY --from=a /a /b\n", "a", {}, false},
  };
  for (const auto& c : cases) {
    auto p = plan_ok(c.text);
    EXPECT_EQ(p.base_image, c.base) << c.text;
    EXPECT_EQ(p.local_image_candidates, c.candidates) << c.text;
    EXPECT_EQ(p.base_is_build_stage, c.base_is_stage) << c.text;
    // The plan carries the Dockerfile text byte for byte, not the joined instructions.
    EXPECT_EQ(p.dockerfile, c.text);
    EXPECT_EQ(p.context_dir, "/src/app");
  }
  // Each reference gets one warning: `${X}@y` has both a variable and an `@`, and is reported as
  // an expansion.
  auto w = plan_ok("ARG BASE\nFROM $BASE\nFROM ubuntu@sha256:abc\nCOPY --from=${X}@y /a /b\n");
  EXPECT_EQ(w.reference_warnings,
            (std::vector<ImageReferenceWarning>{{"$BASE", 2, K::BuildArgExpansion},
                                                {"ubuntu@sha256:abc", 3, K::ContentDigest},
                                                {"${X}@y", 4, K::BuildArgExpansion}}));
  EXPECT_EQ(w.base_image, "ubuntu@sha256:abc");
  // Entries are upper-cased and kept in source order with repeats, including the HEALTHCHECK that
  // comes before any FROM.
  auto n = plan_ok("HEALTHCHECK a\nFROM x\nHEALTHCHECK b\nlabel a=b\nHEALTHCHECK c\nEXPOSE 80\n");
  EXPECT_EQ(n.no_effect_instructions,
            (Strings{"HEALTHCHECK", "HEALTHCHECK", "LABEL", "HEALTHCHECK", "EXPOSE"}));
}

TEST(DockerfilePlan, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"FROM --platform=linux/amd64\n", "invalid Dockerfile flag syntax: --platform=linux/amd64"},
      {"FROM --platform ubuntu\n", "missing value for Dockerfile flag '--platform'"},
      {"FROM ubuntu AS\n", "line 1: FROM ... AS must include a stage name"},
      {"\nFROM ubuntu latest\n", "line 2: unsupported FROM syntax 'ubuntu latest'"},
      {"FROM 'ubuntu\n", "line 1: invalid FROM syntax ''ubuntu'"},
      {"FROM\n", "line 1: FROM must include a base image"},
      {"# only\nARG X\n", "Dockerfile must contain a FROM instruction"},
      // A reference is looked up in one path segment, which these cannot be.
      {"FROM \"\" AS base\n", "line 1: FROM must include a base image"},
      {"FROM ..\n", "line 1: invalid image reference '..'"},
      {"FROM alpine AS a\nFROM '.'\n", "line 2: invalid image reference '.'"},
      {"FROM a\nCOPY --from=.. /x /y\n", "line 2: invalid image reference '..'"},
      {"FROM a\nRUN --mount=from=.,target=/c x\n", "line 2: invalid image reference '.'"},
  };
  for (const auto& [text, message] : cases) {
    // Called directly because `plan_ok` would record the expected error as a test failure.
    auto p = plan_dockerfile("/d/Dockerfile", text, std::nullopt);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().text(), message) << text;
  }
}

TEST(DockerfilePlan, NameAndContext) {
  // A file called Dockerfile, in either case or with a suffix, takes its folder's name, trimmed of
  // spaces. `app.Dockerfile` gives `app`, and a Dockerfile in `/` has no folder name, so a fixed
  // default is used.
  const std::pair<std::string, std::string> cases[] = {
      {"/w/my-app/Dockerfile", "my-app"},     {"/w/my-app/dockerfile", "my-app"},
      {"/w/my-app/Dockerfile.dev", "my-app"}, {"/w/x/app.Dockerfile", "app"},
      {"/Dockerfile", "sandbox-image"},       {"/w/.hidden", ".hidden"},
      {"/w/ spaced /Dockerfile", "spaced"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(plan_ok("FROM a\n", path).name, name) << path;
  auto named = plan_dockerfile("/w/x/Dockerfile", "FROM a\n", std::string("given"));
  EXPECT_EQ(named->name, "given");
  EXPECT_EQ(plan_ok("FROM a\n", "/Dockerfile").context_dir, "/");
  // Relative paths are resolved against the current directory, so the test enters a folder of its
  // own. `cwd` is declared after `dir` and is therefore destroyed before it.
  testing::TempDir dir;
  testing::CurrentDir cwd(dir.path());
  EXPECT_EQ(plan_ok("FROM a\n", "docker/Dockerfile").context_dir, dir / "docker");
  // "." components are not directories of their own: all three name the directory "my-app".
  std::filesystem::create_directory(dir / "my-app");
  for (const char* given : {"my-app/./Dockerfile", "./my-app/Dockerfile", "my-app/Dockerfile"}) {
    auto plan = plan_ok("FROM a\n", given);
    EXPECT_EQ(plan.name, "my-app") << given;
    EXPECT_EQ(plan.context_dir, dir / "my-app") << given;
  }
  testing::CurrentDir inside(dir / "my-app");
  // The given path names no folder here, so the name has to come from the current directory.
  EXPECT_EQ(plan_ok("FROM a\n", "./Dockerfile").name, "my-app");
  EXPECT_EQ(plan_ok("FROM a\n", "./Dockerfile").context_dir, dir / "my-app");
  EXPECT_EQ(plan_ok("FROM a\n", "/w/app/././/Dockerfile").context_dir, "/w/app");
}

TEST(DockerfilePlan, ImportPlans) {
  auto p = plan_import("  registry.io:5000/team/app:1.2@sha256:ab  ", std::nullopt);
  ASSERT_TRUE(p.has_value());
  // The digest, the tag and everything up to the last slash are removed, leaving `app`. The colon
  // before port 5000 is not taken for a tag.
  EXPECT_EQ(p->name, "app");
  EXPECT_EQ(p->dockerfile, "FROM registry.io:5000/team/app:1.2@sha256:ab\n");
  EXPECT_EQ(p->import_image_reference, "registry.io:5000/team/app:1.2@sha256:ab");
  EXPECT_EQ(p->context_dir, "");
  // When nothing is left for a name, as with a bare digest or a trailing slash, a fixed one is
  // used.
  EXPECT_EQ(plan_import("@sha256:x", std::nullopt)->name, "imported-image");
  EXPECT_EQ(plan_import("team/", std::nullopt)->name, "imported-image");
  // A colon with no tag after it stays in the name.
  EXPECT_EQ(plan_import("team/app:", std::nullopt)->name, "app:");
  // An empty name that was given is kept as it is; only an absent one is derived.
  EXPECT_EQ(plan_import("ubuntu", std::string(""))->name, "");
  auto empty = plan_import(" \t", std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "image reference to import must not be empty");
  EXPECT_TRUE(empty.error().is<SandboxImageError::Usage>());
}

}  // namespace
}  // namespace qm::cli::sbx::image
