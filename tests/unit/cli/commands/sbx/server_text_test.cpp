// Sentences that hold the service's own text (a sandbox, snapshot or template ID), as a user
// sees them on a terminal: control characters in that text are escaped as in tables, so that
// a broken or hostile service cannot retitle or clear the screen. Without a terminal the text
// stays exact for scripts.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/commands/sbx/checkpoint.hpp"
#include "cli/commands/sbx/create.hpp"
#include "cli/commands/sbx/image/register.hpp"
#include "cli/commands/sbx/logs.hpp"
#include "cli/commands/sbx/run.hpp"
#include "support/text/text.hpp"
#include "unit/core_test_support.hpp"
#include "unit/handler_test_support.hpp"

namespace {

using qm::test::HandlerRun;
using qm::test::HandlerTest;
using qm::test::json_reply;
using qm::test::Reply;
namespace sbx = qm::cli::sbx;

// An operating-system-command title change and a clear-screen, as ESC sequences and as the
// single C1 byte (U+009B) that may also travel in a header value.
const std::string kTitle = "sb\x1b]0;owned\x07";
const std::string kTitleShown = "sb\\x1b]0;owned\\x07";
const std::string kClear = "sb\u009b2J";
const std::string kClearShown = "sb\\x9b2J";

Reply event_stream(std::string body) {
  return Reply{200, {{"Content-Type", "text/event-stream"}}, {std::move(body)}, {}, {}};
}

// A local control plane, which takes the namespaced paths and needs no lookup of a sandbox.
class ServerTextTest : public HandlerTest {
 public:
  ServerTextTest() { context.api_url = context.cloud_url = "http://127.0.0.1:8900"; }

  std::string dockerfile() {
    const auto path = dir.path() / "Dockerfile";
    std::ofstream(path) << "FROM scratch\n";
    return path.string();
  }

  qm::testing::TempDir dir;
};

TEST_F(ServerTextTest, SentencesEscapeTheServersTextOnATerminal) {
  const nlohmann::json snapshot_record = {{"status", "completed"},
                                          {"sandbox_id", "sb1"},
                                          {"snapshot_uri", "s3://bucket/snap"},
                                          {"size_bytes", 1},
                                          {"rootfs_disk_bytes", 1073741824}};
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::function<HandlerRun(ServerTextTest&, bool)> command;
    // On a terminal and without one: a line that must appear, and the raw text that must not
    // appear on a terminal.
    std::string shown, exact;
  };
  const std::vector<Case> cases = {
      {"create: the ready sentence and the guide",
       {json_reply({{"sandbox_id", kTitle}, {"status", "running"}})},
       [](ServerTextTest& t, bool terminal) {
         return t.run(sbx::run_create, sbx::CreateOptions{}, terminal);
       },
       "Sandbox " + kTitleShown + " is ready.\n",
       // Without a terminal only the ID is printed, for scripts to capture.
       kTitle + "\n"},
      {"run --keep: the kept-alive sentence",
       {json_reply({{"sandbox_id", kClear}}), json_reply({{"status", "running"}}),
        event_stream("data: {\"exit_code\":0}\n\n")},
       [](ServerTextTest& t, bool terminal) {
         return t.run(sbx::run_run, sbx::RunOptions{.command = "true", .keep = true}, terminal);
       },
       "Sandbox " + kClearShown + " kept alive.\n",
       "Sandbox " + kClear + " kept alive.\n"},
      {"checkpoint: the initiated sentence and the printed ID",
       {json_reply({{"snapshot_id", kTitle}, {"status", "pending\x1b[2J"}}),
        json_reply(snapshot_record)},
       [](ServerTextTest& t, bool terminal) {
         return t.run(sbx::run_checkpoint, sbx::CheckpointOptions{.sandbox_id = "sb1"}, terminal);
       },
       "Snapshot " + kTitleShown + " initiated (pending\\x1b[2J)\n",
       "Snapshot " + kTitle + " initiated (pending\x1b[2J)\n"},
      {"image register: the template's ID and URI",
       {json_reply(snapshot_record),
        json_reply({{"id", kTitle}, {"snapshotUri", "s3://bucket/" + kClear}})},
       [](ServerTextTest& t, bool terminal) {
         return t.run(
             sbx::run_image_register,
             sbx::ImageRegisterOptions{
                 .image_name = "img", .snapshot_id = "snap1", .dockerfile_path = t.dockerfile()},
             terminal);
       },
       "Template: " + kTitleShown + "\ns3://bucket/" + kClearShown + "\n",
       "Template: " + kTitle + "\ns3://bucket/" + kClear + "\n"},
  };
  for (const auto& c : cases) {
    for (const bool terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (terminal ? ", on a terminal" : ", redirected"));
      http = std::make_shared<qm::test::HttpMock>();
      context.http_transport = http;
      for (const auto& reply : c.replies) http->next(reply);
      const HandlerRun r = c.command(*this, terminal);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string both = r.out + r.err;
      if (terminal) {
        EXPECT_NE(both.find(c.shown), std::string::npos) << both;
        EXPECT_EQ(both.find('\x1b'), std::string::npos) << both;
        EXPECT_EQ(both.find("\u009b"), std::string::npos) << both;
      } else {
        EXPECT_NE(both.find(c.exact), std::string::npos) << both;
      }
    }
  }
}

// A line feed or tab in the service's text would start a line of its own in the sentence a
// person reads: on a terminal the text is one field of it; without one it stays exact.
TEST_F(ServerTextTest, SentencesKeepTheServersTextOnItsLineOnATerminal) {
  const std::string broken = "sb\nforged\tline";
  const std::string shown = "sb\\x0aforged\\x09line";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::function<HandlerRun(ServerTextTest&, bool)> command;
    std::string sentence;  // around "{}", the text
  };
  const std::vector<Case> cases = {
      {"run --keep: the kept-alive sentence",
       {json_reply({{"sandbox_id", broken}}), json_reply({{"status", "running"}}),
        event_stream("data: {\"exit_code\":0}\n\n")},
       [](ServerTextTest& t, bool terminal) {
         return t.run(sbx::run_run, sbx::RunOptions{.command = "true", .keep = true}, terminal);
       },
       "Sandbox {} kept alive.\n"},
      {"checkpoint: the initiated sentence",
       {json_reply({{"snapshot_id", broken}, {"status", "pending"}}),
        json_reply({{"status", "completed"}, {"sandbox_id", "sb1"}, {"size_bytes", 1}})},
       [](ServerTextTest& t, bool terminal) {
         return t.run(sbx::run_checkpoint, sbx::CheckpointOptions{.sandbox_id = "sb1"}, terminal);
       },
       "Snapshot {} initiated (pending)\n"},
      {"logs: the next page's token",
       {json_reply({{"logs", nlohmann::json::array()}, {"nextToken", broken}})},
       [](ServerTextTest& t, bool terminal) {
         return t.run(sbx::run_logs, sbx::LogsOptions{.sandbox_id = "sb1"}, terminal);
       },
       "nextToken: {}\n"},
  };
  for (const auto& c : cases) {
    for (const bool terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (terminal ? ", on a terminal" : ", redirected"));
      http = std::make_shared<qm::test::HttpMock>();
      context.http_transport = http;
      for (const auto& reply : c.replies) http->next(reply);
      const HandlerRun r = c.command(*this, terminal);
      const std::string both = r.out + r.err;
      const std::string expected =
          qm::support::replace_all(c.sentence, "{}", terminal ? shown : broken);
      EXPECT_NE(both.find(expected), std::string::npos) << both;
    }
  }
}

}  // namespace
