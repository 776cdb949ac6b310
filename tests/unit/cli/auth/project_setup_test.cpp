#include "cli/auth/project_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/auth/guard.hpp"
#include "cli/commands/init.hpp"
#include "support/term/terminal.hpp"
#include "unit/core_test_support.hpp"
#include "unit/handler_test_support.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::json_reply;

constexpr const char* kOrganizations = "/platform/v1/organizations";
constexpr const char* kSavedHint =
    "\n\nYou can now use QuillMarsh commands in this project without specifying --organization "
    "and --project flags.\n";

json items(std::initializer_list<std::pair<const char*, const char*>> id_names) {
  json list = json::array();
  for (const auto& [id, name] : id_names) list.push_back({{"id", id}, {"name", name}});
  return json{{"items", list}};
}

// A project folder of its own and the current directory: a Git root whose project file names
// no project yet, so that neither the search for settings nor the .gitignore update reaches
// past it. The context has a token and no organization or project.
class ProjectSetup : public test::HandlerTest {
 protected:
  ProjectSetup() : cwd_(dir.path()) {
    fs::create_directory(dir / ".git");
    testing::write_text(dir / ".quillmarsh" / "config.toml", "namespace = \"team\"\n");
    context.organization.reset();
    context.project.reset();
  }

  std::string config_file() const { return (dir / ".quillmarsh" / "config.toml").string(); }

  void expect_saved(std::string_view organization, std::string_view project) {
    const std::string saved = testing::read_text(config_file());
    EXPECT_NE(saved.find(fmt::format("organization = \"{}\"", organization)), std::string::npos)
        << saved;
    EXPECT_NE(saved.find(fmt::format("project = \"{}\"", project)), std::string::npos) << saved;
    EXPECT_NE(saved.find("namespace = \"team\""), std::string::npos) << saved;
  }

  void expect_token_sent() {
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests)
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + test::kToken);
  }

  testing::TempDir dir;
  testing::CurrentDir cwd_;
};

// Everything `qm init` says about its choice comes through the handler's `Io`.
TEST_F(ProjectSetup, InitSaysItsChoiceOnTheHandlersStandardError) {
  http->on("GET", kOrganizations, json_reply(items({{"org-1", "Acme"}})));
  http->on("GET", "/platform/v1/organizations/org-1/projects",
           json_reply(items({{"proj-1", "Web"}})));
  auto run = this->run(run_init, InitOptions{dir.path().string(), false});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "using specified directory: " + dir.path().string() +
                         "\n"
                         "initializing QuillMarsh configuration...\n\n"
                         "found organization: Acme (org-1)\n\n"
                         "found project: Web (proj-1)\n\n"
                         "configuration saved to " +
                         config_file() + kSavedHint);
  expect_token_sent();
  expect_saved("org-1", "proj-1");
}

// The guard that sets a project up before a command says so on the command's streams too.
TEST_F(ProjectSetup, GuardSetsTheProjectUpThroughTheCommandsStreams) {
  http->on("GET", kOrganizations, json_reply(items({{"org-1", "Acme"}})));
  http->on("GET", "/platform/v1/organizations/org-1/projects",
           json_reply(items({{"proj-1", "Web"}})));
  StringWriter out, err;
  const Io io{out, err};
  ASSERT_TRUE(ensure_project_context(context, io).has_value());
  EXPECT_EQ(context.organization, "org-1");
  EXPECT_EQ(context.project, "proj-1");
  EXPECT_EQ(context.http_transport, http);  // the rebuilt context still sends through the mock
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(),
            "Organization and project IDs are required for this command.\n"
            "Running initialization flow to set up your project...\n\n"
            "initializing QuillMarsh configuration...\n\n"
            "found organization: Acme (org-1)\n\n"
            "found project: Web (proj-1)\n\n"
            "configuration saved to " +
                config_file() + kSavedHint);
  expect_token_sent();
  expect_saved("org-1", "proj-1");
}

// The keys that choose come from the prompt's terminal; the lists and the choices are said on
// the `Io`, escaped when it says standard error is a terminal.
TEST_F(ProjectSetup, SeveralAreChosenOnThePromptsTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  std::optional<support::RawMode> raw;
  {
    // Typed ahead in key mode, as a user's keys would be once the prompt switched.
    auto keys = support::RawMode::enter(slave, support::RawMode::Kind::Keys);
    ASSERT_TRUE(keys);
    raw.emplace(std::move(*keys));
  }
  // The second organization, then the first project.
  const std::string keys = "\x1b[B\x1b[B\rj\r";
  ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));

  http->on("GET", kOrganizations, json_reply(items({{"org-1", "Acme"}, {"org-2", "Be\x1b[2Jta"}})));
  http->on("GET", "/platform/v1/organizations/org-2/projects",
           json_reply(items({{"proj-3", "Web"}, {"proj-4", "Docs"}})));
  StringWriter out, err;
  const Io io{out, err, false, true};
  auto chosen = configure_project(context, dir.path(), io, support::PromptTerminal{slave, slave});
  raw.reset();
  ::close(slave);
  ::close(master);

  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_EQ(*chosen, (std::pair<std::string, std::string>{"org-2", "proj-3"}));
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(),
            "initializing QuillMarsh configuration...\n\n"
            "multiple organizations found:\n"
            "  1. Acme (ID: org-1)\n"
            "  2. Be\\x1b[2Jta (ID: org-2)\n"
            "selected: Be\\x1b[2Jta\n\n"
            "multiple projects found:\n"
            "  1. Web (ID: proj-3)\n"
            "  2. Docs (ID: proj-4)\n"
            "selected: Web\n\n"
            "configuration saved to " +
                config_file() + kSavedHint);
  expect_token_sent();
  expect_saved("org-2", "proj-3");
}

}  // namespace
}  // namespace qm::cli
