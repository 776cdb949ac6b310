#pragma once

// Driving a command's `run_…(context, options, io)` on the in-process HTTP transport: a
// context with a personal access token, organization and project whose every client goes
// through `http`, and a run that gives back what a user would see (standard output,
// standard error with the error report, exit status).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/io.hpp"
#include "unit/http_mock.hpp"

namespace qm::test {

inline constexpr const char* kApiUrl = "http://api.test";
inline constexpr const char* kToken = "pat-test-0123456789abcdef";
inline constexpr const char* kOrganization = "org-1";
inline constexpr const char* kProject = "proj-1";

struct HandlerRun {
  std::string out;
  std::string err;
  int status = 0;
  std::string progress;  // what spinners and bars drew
};

class HandlerTest : public ::testing::Test {
 public:
  HandlerTest() {
    context.api_url = kApiUrl;
    context.cloud_url = kApiUrl;
    context.namespace_ = "default";
    context.trace_id = "0123456789abcdef0123456789abcdef";
    context.personal_access_token = kToken;
    context.organization = kOrganization;
    context.project = kProject;
    context.http_transport = http;
    context.env = [this](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
  }

  // Every scripted reply was asked for, and nothing was sent that no stub expected.
  void TearDown() override {
    EXPECT_EQ(http->unused(), std::vector<std::string>{});
    EXPECT_EQ(http->unmatched(), std::vector<std::string>{});
  }

  template <class Options, class Handler>
  HandlerRun run(Handler handler, const Options& options, bool terminal = false) {
    cli::StringWriter out, err, progress;
    cli::Io io{out, err, terminal, terminal, &progress};
    // A fresh client per run, as each run of the program builds its own.
    context.http_client.reset();
    cli::Outcome outcome = handler(context, options, io);
    HandlerRun result{out.text(), err.text(), 0, progress.text()};
    if (!outcome) {
      auto failed = cli::error_outcome(outcome.error(), false);
      result.err += failed.report;
      result.status = failed.status;
    }
    return result;
  }

  // The headers every request of the command line's own client carries with a token.
  void expect_token_headers(const RecordedRequest& request) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("X-Forwarded-Organization-Id"), kOrganization);
    EXPECT_EQ(request.header("X-Forwarded-Project-Id"), kProject);
  }

  std::shared_ptr<HttpMock> http = std::make_shared<HttpMock>();
  // The environment the handler sees, in place of the process's.
  std::map<std::string, std::string, std::less<>> env;
  cli::CliContext context;
};

}  // namespace qm::test
