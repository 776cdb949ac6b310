// Identifiers that cannot be one segment of a URL path ("", "." and ".."), refused before
// they can do harm: a configured organization or project before `qm sbx image register`
// sends anything, and a session ID that the sandbox proxy hands back before `qm sbx ssh`
// keeps the session's token.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cli/commands/sbx/exec.hpp"
#include "cli/commands/sbx/image/register.hpp"
#include "cli/commands/sbx/kill.hpp"
#include "cli/commands/sbx/logs.hpp"
#include "cli/commands/sbx/ps.hpp"
#include "cli/commands/sbx/session/pty_tokens.hpp"
#include "cli/commands/sbx/session/session_commands.hpp"
#include "support/error.hpp"
#include "unit/core_test_support.hpp"
#include "unit/handler_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::test::HandlerTest;
using qm::test::json_reply;
namespace sbx = qm::cli::sbx;

const char* const kRefused[] = {"", ".", ".."};
// Cut by HTTP at the ends of the Host header that names the sandbox to a local proxy.
const char* const kNoHostName[] = {" ", " web", "web ", "\tweb", "web\t"};

class IdRefusalTest : public HandlerTest {
 public:
  // A local control plane and proxy, so that no lookup of the sandbox comes first.
  IdRefusalTest() {
    context.api_url = context.cloud_url = "http://127.0.0.1:8900";
    env["HOME"] = home.path().string();
  }

  // The token entries kept under the private home.
  std::size_t cached_tokens() const {
    const auto dir = home.path() / ".quillmarsh" / "cache" / "pty_tokens";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  qm::testing::TempDir home;
};

TEST_F(IdRefusalTest, RegisterRefusesTheOrganizationAndProjectBeforeAnyRequest) {
  const auto dockerfile = home.path() / "Dockerfile";
  std::ofstream(dockerfile) << "FROM scratch\n";
  for (const char* id : kRefused) {
    for (const bool organization : {true, false}) {
      SCOPED_TRACE(std::string(organization ? "organization " : "project ") + "\"" + id + "\"");
      http = std::make_shared<qm::test::HttpMock>();
      context.http_transport = http;
      context.organization = organization ? id : qm::test::kOrganization;
      context.project = organization ? qm::test::kProject : id;
      const auto r = run(
          sbx::run_image_register,
          sbx::ImageRegisterOptions{
              .image_name = "img", .snapshot_id = "snap1", .dockerfile_path = dockerfile.string()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(organization ? "organization id must not be" : "project id must not be"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(http->requests().empty());
    }
  }
}

// Every command that addresses one sandbox refuses the ID before it sends anything, even
// where no lookup comes first and the ID would go out only as a routing header.
TEST_F(IdRefusalTest, SandboxCommandsRefuseTheIdBeforeAnyRequest) {
  using Command = std::function<qm::cli::Outcome(qm::cli::CliContext&, const std::string& id,
                                                 const qm::cli::Io&)>;
  const std::pair<const char*, Command> commands[] = {
      {"exec",
       [](auto& ctx, const auto& id, const auto& io) {
         return sbx::run_exec(ctx, {.sandbox_id = id, .command = "true"}, io);
       }},
      {"ps", [](auto& ctx, const auto& id,
                const auto& io) { return sbx::run_ps(ctx, {.sandbox_id = id}, io); }},
      {"ps PROCESS",
       [](auto& ctx, const auto& id, const auto& io) {
         return sbx::run_ps(ctx, {.sandbox_id = id, .process = "7"}, io);
       }},
      {"kill",
       [](auto& ctx, const auto& id, const auto& io) {
         return sbx::run_kill(ctx, {.sandbox_id = id, .process = "7"}, io);
       }},
      {"logs", [](auto& ctx, const auto& id,
                  const auto& io) { return sbx::run_logs(ctx, {.sandbox_id = id}, io); }},
  };
  std::vector<const char*> ids(std::begin(kRefused), std::end(kRefused));
  ids.insert(ids.end(), std::begin(kNoHostName), std::end(kNoHostName));
  for (const auto& [name, command] : commands) {
    for (const char* id : ids) {
      SCOPED_TRACE(std::string(name) + " \"" + id + "\"");
      http = std::make_shared<qm::test::HttpMock>();
      context.http_transport = http;
      context.http_client.reset();
      const auto r = run(command, std::string(id));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("invalid sandbox ID or name: " + qm::support::debug_quote(id)),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(http->requests().empty());
    }
  }
}

TEST_F(IdRefusalTest, SshRefusesAServerSessionIdBeforeKeepingItsToken) {
  for (const char* id : kRefused) {
    SCOPED_TRACE(std::string("session \"") + id + "\"");
    http = std::make_shared<qm::test::HttpMock>();
    context.http_transport = http;
    context.http_client.reset();
    http->next(json_reply({{"session_id", id}, {"token", "tok-secret"}}));
    auto r = qm::cli::run_ssh_session(context, {.sandbox_id = "sb1"}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("invalid PTY session ID: \"") + id + "\"");
    ASSERT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(http->requests()[0].path, "/api/v1/pty");
    // The session cannot be addressed, so it is neither kept nor removed.
    EXPECT_EQ(cached_tokens(), 0u);
  }
}

TEST_F(IdRefusalTest, NoTokenIsKeptForASessionIdThatNoCommandCanAddress) {
  for (const char* id : kRefused) qm::cli::save_pty_token(context, "sb1", id, "tok");
  EXPECT_EQ(cached_tokens(), 0u);
  qm::cli::save_pty_token(context, "sb1", "s-1", "tok");
  EXPECT_EQ(cached_tokens(), 1u);
  EXPECT_EQ(qm::cli::read_pty_token(context, "sb1", "s-1"), "tok");
}

}  // namespace
