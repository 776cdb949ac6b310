/*
 * Checks the text of generated Dockerfiles, from a single build step up to a user's template. An
 * ImageSpec is rendered between a fixed head and a fixed tail, insert_build_envs then edits that
 * text after its PIP_BREAK_SYSTEM_PACKAGES line, and render_template places text into a template
 * file. Most comparisons cover the whole output, so a change to the fixed lines shows up in
 * several tests at once.
 */
#include "cli/app/dockerfile.hpp"

#include <gtest/gtest.h>

#include "unit/core_test_support.hpp"

namespace qm::cli::app {
namespace {

// The version is written out here while render() passes kSdkVersion, so the two must be changed
// together or the full-text comparisons fail. There is no newline at the end because the rendered
// file has none.
const std::string kInstall =
    "RUN PIP_USER=false python3 -m pip install --break-system-packages --force-reinstall "
    "--no-cache-dir "
    "quillmarsh==0.5.57 && test -x /usr/local/bin/function-executor";

std::string render(std::vector<DockerStep> steps, std::string_view stage = "quillmarsh-image") {
  return render_dockerfile(ImageSpec{"api", "python:3.12-slim", std::move(steps)}, stage,
                           kSdkVersion);
}

// Wraps the expected step lines in the same head and tail that render() produces for its default
// stage.
std::string middle(std::string_view body) {
  return "FROM python:3.12-slim AS quillmarsh-image\nWORKDIR /app\nENV "
         "PIP_BREAK_SYSTEM_PACKAGES=1\n" +
         std::string(body) + "\nUSER root\n" + kInstall;
}

TEST(Dockerfile, StepLines) {
  using I = BuildInstruction;
  // RUN gives one line per command and repeats its options on each. ENV puts quotes around the
  // value without escaping what is inside, ignores arguments after the second, and leaves a lone
  // name unquoted. Options come out in key order whatever order they were given in: from, chown,
  // chmod becomes chmod, chown, from, and a comes before ab.
  const std::vector<std::pair<DockerStep, std::string>> cases = {
      {{I::Run, {"apt-get update", "apt-get install -y curl"}, {}},
       "RUN apt-get update\nRUN apt-get install -y curl"},
      {{I::Run, {"a", "b", "c"}, {{"mount", "type=cache,target=/root/.cache"}}},
       "RUN --mount=type=cache,target=/root/.cache a\nRUN --mount=type=cache,target=/root/.cache "
       "b\n"
       "RUN --mount=type=cache,target=/root/.cache c"},
      {{I::Run, {}, {}}, ""},
      {{I::Env, {"K", "a b"}, {}}, "ENV K=\"a b\""},
      {{I::Env, {"K", "say \"hi\"\\"}, {}}, "ENV K=\"say \"hi\"\\\""},
      {{I::Env, {"K", "V", "extra"}, {{"o", "p"}}}, "ENV --o=p K=\"V\""},
      {{I::Env, {"ONLY"}, {}}, "ENV ONLY"},
      {{I::Env, {}, {}}, "ENV "},
      {{I::Copy, {"src/", "/app/"}, {{"chown", "app:app"}}}, "COPY --chown=app:app src/ /app/"},
      {{I::Copy, {"a", "b"}, {{"from", "x"}, {"chown", "u"}, {"chmod", "755"}}},
       "COPY --chmod=755 --chown=u --from=x a b"},
      {{I::Add, {}, {}}, "ADD "},
      {{I::Add, {"https://x/y", "/y"}, {{"ab", "1"}, {"a", "2"}}},
       "ADD --a=2 --ab=1 https://x/y /y"},
  };
  for (const auto& [step, line] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(render({step}), middle(line));
  }
}

TEST(Dockerfile, FixedLines) {
  // With no steps there is no blank line before USER, unlike a RUN step without commands, which
  // leaves an empty line in its place.
  EXPECT_EQ(
      render({}),
      "FROM python:3.12-slim AS quillmarsh-image\nWORKDIR /app\nENV PIP_BREAK_SYSTEM_PACKAGES=1\n"
      "USER root\n" +
          kInstall);
  EXPECT_TRUE(render({}, "build").starts_with("FROM python:3.12-slim AS build\n"));
  EXPECT_TRUE(render({}, "").starts_with("FROM python:3.12-slim AS \n"));
  EXPECT_EQ(sdk_requirement("0.5.57"), "quillmarsh==0.5.57");
}

// Instruction names are matched exactly: WORKDIR and lower-case run are dropped without an error,
// and the remaining two steps keep their order.
TEST(Dockerfile, SpecFromDefinitionDropsUnknownInstructions) {
  ImageDefinition d{"api",
                    "1",
                    "base",
                    {{"RUN", {"a"}, {}},
                     {"WORKDIR", {"/x"}, {}},
                     {"run", {"b"}, {}},
                     {"COPY", {"s", "d"}, {{"chown", "u"}}}}};
  const ImageSpec spec = image_spec_from_definition(d);
  EXPECT_EQ(spec.name, "api");
  EXPECT_EQ(spec.base_image, "base");
  ASSERT_EQ(spec.steps.size(), 2u);
  EXPECT_EQ(spec.steps[0], (DockerStep{BuildInstruction::Run, {"a"}, {}}));
  EXPECT_EQ(spec.steps[1], (DockerStep{BuildInstruction::Copy, {"s", "d"}, {{"chown", "u"}}}));
}

TEST(Dockerfile, BuildEnvs) {
  // The step repeats the anchor text on purpose, so that the last check below can show that both
  // places are changed.
  const std::string base =
      render({{BuildInstruction::Run, {"echo ENV PIP_BREAK_SYSTEM_PACKAGES=1"}, {}}});
  EXPECT_EQ(insert_build_envs(base, {}), base);
  // Each entry is split at its first equals sign, so X==y has the value "=y". Name and value are
  // trimmed, including the ideographic space U+3000, and an entry without an equals sign is
  // skipped.
  const std::string two =
      insert_build_envs(render({}), {"A=1", " B = two words\u3000", "NOVALUE", "X==y"});
  EXPECT_EQ(
      two,
      "FROM python:3.12-slim AS quillmarsh-image\nWORKDIR /app\nENV PIP_BREAK_SYSTEM_PACKAGES=1\n"
      "ENV A=1\nENV B=two words\nENV X==y\nUSER root\n" +
          kInstall);
  // A list whose entries are all skipped still adds an empty line, whereas an empty list returns
  // the text unchanged.
  EXPECT_EQ(insert_build_envs(render({}), {"NOVALUE"}),
            "FROM python:3.12-slim AS quillmarsh-image\nWORKDIR /app\nENV "
            "PIP_BREAK_SYSTEM_PACKAGES=1\n\nUSER root\n" +
                kInstall);
  // Plain text replacement: a step holding the anchor text gets the lines as well.
  EXPECT_EQ(insert_build_envs(base, {"A=1"}),
            middle("ENV A=1\nRUN echo ENV PIP_BREAK_SYSTEM_PACKAGES=1\nENV A=1"));
}

TEST(Dockerfile, Templates) {
  testing::TempDir dir;
  testing::write_text(dir / "ok.j2", "{{ quillmarsh_image }}\nRUN echo done");
  EXPECT_EQ(render_template("FROM x", dir / "ok.j2"), "FROM x\nRUN echo done");
  // An undefined name renders as nothing, and the newline at the end of the template is dropped.
  testing::write_text(dir / "undef.j2", "{{ quillmarsh_image }}{{ nothing }}\n");
  EXPECT_EQ(render_template("FROM x", dir / "undef.j2"), "FROM x");

  // The faulty tag is on the second line, which is where the ":2" in the expected message comes
  // from.
  testing::write_text(dir / "bad.j2", "line\n{% if %}\n");
  auto bad = render_template("FROM x", dir / "bad.j2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid template '" + (dir / "bad.j2").string() +
                                    "': syntax error: unexpected end of statement block (in " +
                                    (dir / "bad.j2").string() + ":2)");

  // This template parses, but reading an attribute of something undefined fails while rendering,
  // so the message has a different opening from that of a syntax error.
  testing::write_text(dir / "render.j2", "{{ quillmarsh_image.x.y }}");
  auto rerr = render_template("FROM x", dir / "render.j2");
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(rerr.error().text().starts_with("Failed to render template '"))
      << rerr.error().text();

  auto missing = render_template("FROM x", dir / "missing.j2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to read template '" + (dir / "missing.j2").string() +
                                        "': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm::cli::app
