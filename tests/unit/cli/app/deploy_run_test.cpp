#include "cli/app/deploy_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "unit/core_test_support.hpp"

namespace qm::cli::app {
namespace {

using nlohmann::json;

const std::string kFake = std::string(QM_SOURCE_DIR) + "/tests/fake/bin/quillmarsh-deploy";

// Collects what one run rendered and how it ended; an empty error means success.
struct Outcome {
  std::string err;
  std::optional<CliError> error;
};

Outcome run(const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env,
            std::string program = kFake) {
  Outcome out;
  // The callback appends to the local out by reference, so it is valid only while this call is
  // running.
  auto r = run_deploy_program(
      args, env, [&](std::string_view s) { out.err += s; }, program);
  if (!r) out.error = r.error();
  return out;
}

TEST(DeployRun, OnPremSwitch) {
  for (const char* on : {"1", "true", "TRUE", "Yes", "On"})
    EXPECT_TRUE(onprem_enabled(std::string(on))) << on;
  // Matching ignores case but does not trim, so " 1" is off, as is the lone byte 0xff, which is
  // not valid text.
  for (const char* off : {"0", "false", "", " 1", "2", "\xff"})
    EXPECT_FALSE(onprem_enabled(std::string(off))) << off;
  EXPECT_FALSE(onprem_enabled(std::nullopt));
}

TEST(DeployRun, RendersEventsAndPassesArgumentsAndEnvironment) {
  testing::TempDir dir;
  // The lines cover a CRLF ending, plain text, an empty line, an event that renders to nothing,
  // and a last line with no newline. That last line must still be rendered when the output ends.
  testing::write_text(dir / "out",
                      "{\"type\":\"status\",\"message\":\"Packaging\"}\r\n"
                      "not an event\n"
                      "\n"
                      "{\"type\":\"build_log\",\"message\":\"\"}\n"
                      "{\"type\":\"deployed\",\"application\":\"app\"}\n"
                      "{\"type\":\"done\",\"doc_url\":\"https://d\"}");
  // One variable is set only in this process and must reach the program; the other is also in the
  // call's own list, where proj-1 must win over the inherited value.
  testing::EnvVar keep("QM_DEPLOY_INHERITED", "yes");
  testing::EnvVar replaced("QUILLMARSH_PROJECT_ID", "inherited");
  const Outcome out =
      run({"app.py", "--build-env", "A=B"}, {{"FAKE_DEPLOY_OUTPUT", (dir / "out").string()},
                                             {"FAKE_DEPLOY_RECORD", (dir / "record.json").string()},
                                             {"QUILLMARSH_API_URL", "http://api"},
                                             {"QUILLMARSH_PROJECT_ID", "proj-1"}});
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.err,
            "⚙️  Packaging\nnot an event\n\n🚀 Application `app` deployed successfully\n"
            "\n📚 Visit our documentation if you need more information about invoking applications: "
            "https://d\n\n");
  const json record = json::parse(testing::read_text(dir / "record.json"));
  EXPECT_EQ(record["argv"], json({"app.py", "--build-env", "A=B"}));
  EXPECT_EQ(record["env"]["QUILLMARSH_API_URL"], "http://api");
  EXPECT_EQ(record["env"]["QUILLMARSH_PROJECT_ID"], "proj-1");
  EXPECT_EQ(record["env"]["QM_DEPLOY_INHERITED"], "yes");
}

// A descriptor of ours without close-on-exec (a connection a library opened) stays ours.
TEST(DeployRun, TheProgramGetsOnlyItsStandardDescriptors) {
  testing::TempDir dir;
  int leaked[2];
  // pipe() does not set close-on-exec, so both ends would pass into the started program unless the
  // launcher closes them there. They stay open during the run and are closed before the assertion
  // that could leave the test early.
  ASSERT_EQ(::pipe(leaked), 0);
  const Outcome out = run({}, {{"FAKE_DEPLOY_RECORD", (dir / "record.json").string()}});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_FALSE(out.error) << out.error->text();
  const json record = json::parse(testing::read_text(dir / "record.json"));
  EXPECT_EQ(record["fds"], json::array()) << record["fds"].dump();
}

TEST(DeployRun, ExitStatusesAndFailures) {
  testing::TempDir dir;
  // Lines are handled as they arrive: the first is rendered, the invalid bytes in the second end
  // the run with an error, and the third never appears.
  testing::write_text(dir / "bad", "{\"type\":\"status\"}\nbad \xff\xfe bytes\nnever shown\n");
  const Outcome bad = run({}, {{"FAKE_DEPLOY_OUTPUT", (dir / "bad").string()}});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->text(), "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(bad.err, "⚙️  \n");

  const Outcome three = run({}, {{"FAKE_DEPLOY_EXIT", "3"}});
  ASSERT_TRUE(three.error);
  ASSERT_TRUE(three.error->is<CliError::ExitCode>());
  EXPECT_EQ(three.error->get_if<CliError::ExitCode>()->code, 3);

  // Death by a signal is reported as plain exit code 1, not as the shell's 128 + 15 = 143.
  const Outcome killed = run({}, {{"FAKE_DEPLOY_SIGNAL", "15"}});
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->get_if<CliError::ExitCode>()->code, 1);

  // PATH now holds only the temporary folder, so the bare program name is looked up there and
  // nowhere else.
  testing::EnvVar path("PATH", dir.path().string());
  const Outcome missing = run({}, {}, "quillmarsh-deploy");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text(),
            "'quillmarsh-deploy' not found on PATH. Install the Python quillmarsh package: pip "
            "install quillmarsh");
  // The name now exists but cannot be executed, which must give an Io error and not the "not
  // found" advice with its install hint.
  testing::write_text(dir / "quillmarsh-deploy", "#!/bin/sh\n");
  const Outcome noexec = run({}, {}, "quillmarsh-deploy");
  ASSERT_TRUE(noexec.error);
  EXPECT_TRUE(noexec.error->is<CliError::Io>()) << noexec.error->text();
}

}  // namespace
}  // namespace qm::cli::app
