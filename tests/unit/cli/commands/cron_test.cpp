// `qm cron create`, `ls` and `rm` driven through their handlers on the in-process transport.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "cli/commands/cron/create.hpp"
#include "cli/commands/cron/ls.hpp"
#include "cli/commands/cron/rm.hpp"
#include "support/overloaded.hpp"
#include "unit/handler_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qm::cli::CronCreateOptions;
using qm::cli::CronDeleteOptions;
using qm::cli::CronListOptions;
using qm::test::json_reply;
using qm::test::status_reply;

// The create, list and delete tests share this path, and a delete appends the schedule id to it.
// The application segment `app` must match the name the tests pass in their options.
constexpr const char* kCron = "/v1/namespaces/default/applications/app/cron-schedules";

using CronOptions = std::variant<CronCreateOptions, CronListOptions, CronDeleteOptions>;

// Lets a test hold any of the three option records in one `CronOptions` value, so that a table
// such as the one in `Refusals` can mix commands.
class CronHandlerTest : public qm::test::HandlerTest {
 protected:
  // Runs the handler of the record's command.
  qm::test::HandlerRun cron(const CronOptions& options) {
    // The type held by the variant picks the handler. There is no catch-all lambda, so adding a
    // record to `CronOptions` does not compile until it gets a branch here.
    return std::visit(
        qm::support::overloaded{
            [&](const CronCreateOptions& o) { return run(qm::cli::run_cron_create, o); },
            [&](const CronListOptions& o) { return run(qm::cli::run_cron_ls, o); },
            [&](const CronDeleteOptions& o) { return run(qm::cli::run_cron_rm, o); },
        },
        options);
  }
};

TEST_F(CronHandlerTest, CreateSendsTheExpressionAndTheInputFileInBase64) {
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  fs::path input = fs::temp_directory_path() / ("qm_cron_input_" + std::to_string(getpid()));
  // The explicit length 4 is needed because the first byte is NUL: without it the string would be
  // empty. The unnamed stream is destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before the handler reads it.
  std::ofstream(input, std::ios::binary) << std::string("\x00\x01{}", 4);
  http->on("POST", kCron, json_reply({{"schedule_id", "cron_0001"}}, 201));
  auto r = cron({CronCreateOptions{"app", "0 * * * *", std::nullopt, input.string()}});
  fs::remove(input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cron schedule created for 'app': cron_0001\n");
  EXPECT_EQ(r.err, "");
  auto post = http->requests_to("POST", kCron).at(0);
  // Bytes 00 01 7B encode to `AAF7`, and the last byte 7D to `fQ==`. Comparing the whole body also
  // shows that the option left unset adds no key.
  EXPECT_EQ(post.json(), json({{"cron_expression", "0 * * * *"}, {"input_base64", "AAF7fQ=="}}));
  expect_token_headers(post);
}

TEST_F(CronHandlerTest, ListShowsEachScheduleOrTheEmptySentence) {
  // The first schedule has no `last_fired_at_ms`, which must print as `never`; the second has one,
  // and is not enabled. Times are in milliseconds: 1700000000000 becomes 2023-11-14 22:13:20 UTC.
  http->on("GET", kCron,
           json_reply({{"schedules",
                        {{{"id", "cron_0001"},
                          {"application_name", "app"},
                          {"cron_expression", "0 * * * *"},
                          {"next_fire_time_ms", 1767229200000},
                          {"enabled", true}},
                         {{"id", "cron_0002"},
                          {"application_name", "app"},
                          {"cron_expression", "*/5 * * * *"},
                          {"next_fire_time_ms", 1767229200000},
                          {"enabled", false},
                          {"last_fired_at_ms", 1700000000000}}}}}));
  http->on("GET", "/v1/namespaces/default/applications/other/cron-schedules",
           json_reply({{"schedules", json::array()}}));
  auto r = cron({CronListOptions{"app"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Adjacent literals join into one string, so a table row ends only at its `\n`, not where the
  // source line breaks.
  EXPECT_EQ(r.out,
            "┌───────────┬─────────────┬─────────────────────────┬─────────────────────────┬─────"
            "─────┐\n"
            "│ ID        ┆ Expression  ┆ Next Run (UTC)          ┆ Last Run (UTC)          ┆ "
            "Status   │\n"
            "╞═══════════╪═════════════╪═════════════════════════╪═════════════════════════╪═════"
            "═════╡\n"
            "│ cron_0001 ┆ 0 * * * *   ┆ 2026-01-01 01:00:00 UTC ┆ never                   ┆ "
            "active   │\n"
            "│ cron_0002 ┆ */5 * * * * ┆ 2026-01-01 01:00:00 UTC ┆ 2023-11-14 22:13:20 UTC ┆ "
            "disabled │\n"
            "└───────────┴─────────────┴─────────────────────────┴─────────────────────────┴─────"
            "─────┘\n"
            "2 schedules\n");
  EXPECT_EQ(r.err, "");
  auto other = cron({CronListOptions{"other"}});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "no cron schedules found for 'other'\n");
}

TEST_F(CronHandlerTest, RmDeletesOrNamesTheMissingSchedule) {
  // Two replies on one route are served in the order they are added: the first delete gets the
  // 204, the repeat gets the 404 whose `error` text the handler prints.
  http->on("DELETE", std::string(kCron) + "/cron_0001", status_reply(204));
  http->on("DELETE", std::string(kCron) + "/cron_0001",
           json_reply({{"error", "schedule cron_0001 not found"}}, 404));
  auto done = cron({CronDeleteOptions{"app", "cron_0001"}});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "Cron schedule 'cron_0001' deleted from 'app'\n");
  EXPECT_EQ(done.err, "");
  auto again = cron({CronDeleteOptions{"app", "cron_0001"}});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: schedule cron_0001 not found\n");
}

TEST_F(CronHandlerTest, Refusals) {
  http->on("POST", kCron, json_reply({{"error", "invalid cron expression: '0 * * *'"}}, 400));
  http->on("GET", kCron, status_reply(503));
  const std::string missing =
      (fs::temp_directory_path() / ("qm_cron_missing_" + std::to_string(getpid()))).string();
  struct Case {
    CronOptions options;
    std::string error;
  };
  // In order: a server refusal with its own message, an input file that does not exist, an id
  // refused locally, and a 503 set up without a message, for which the client words the error
  // itself.
  for (const auto& c : std::vector<Case>{
           {{CronCreateOptions{"app", "0 * * *", std::nullopt, std::nullopt}},
            "invalid cron expression: '0 * * *'"},
           {{CronCreateOptions{"app", "0 * * * *", std::nullopt, missing}},
            "could not read input file '" + missing + "': No such file or directory (os error 2)"},
           {{CronDeleteOptions{"app", ".."}}, "Client error: schedule id must not be '.' or '..'"},
           {{CronListOptions{"app"}}, "server error (503)"},
       }) {
    auto r = cron(c.options);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  }
  // The unreadable file and the refused id send nothing.
  EXPECT_EQ(http->requests_to("POST", kCron).size(), 1u);
  // Four cases make two requests, the POST answered with 400 and the GET answered with 503, so
  // neither failure is retried.
  EXPECT_EQ(http->requests().size(), 2u);
}

}  // namespace
