/*
 * Checks how the options for a managed process turn into the "restart" and "health_check" objects
 * of a request body, which options are refused and with what text, and how the PID is read from
 * the reply.
 */
#include "cli/commands/sbx/shared/exec_detach.hpp"

#include <gtest/gtest.h>

namespace qm::cli::sbx {
namespace {

using nlohmann::json;

// Returns the filled body or the error's text, so a body left partly filled by a refusal is never
// seen by a test.
std::expected<json, std::string> fields(ExecOptions o) {
  json body = json::object();
  auto r = add_managed_process_fields(o, body);
  if (!r) return std::unexpected(r.error().text());
  return body;
}

TEST(SbxExecDetach, RestartAndHealthObjects) {
  EXPECT_EQ(*fields({}), json::object());
  EXPECT_EQ(*fields({.restart = RestartPolicyArg::OnFailure, .max_restarts = 5}),
            json::parse(R"({"restart": {"policy": "on_failure", "max_restarts": 5}})"));
  // One restart option is enough to create the object, and no default policy is added to it.
  EXPECT_EQ(*fields({.max_backoff_ms = 1000}),
            json::parse(R"({"restart": {"max_backoff_ms": 1000}})"));
  EXPECT_EQ(*fields({.health_http = "8080"}),
            json::parse(R"({"health_check": {"type": "http", "port": 8080}})"));
  // A leading plus sign is accepted, and an empty path after the colon is left out of the object.
  EXPECT_EQ(*fields({.health_http = "+8080:"}),
            json::parse(R"({"health_check": {"type": "http", "port": 8080}})"));
  EXPECT_EQ(*fields({.health_http = "8080:/healthz"}),
            json::parse(R"({"health_check": {"type": "http", "port": 8080, "path": "/healthz"}})"));
  EXPECT_EQ(*fields({.health_tcp = 6379, .health_interval_ms = 500}),
            json::parse(R"({"health_check": {"type": "tcp", "port": 6379, "interval_ms": 500}})"));
}

TEST(SbxExecDetach, Refusals) {
  struct Case {
    ExecOptions options;
    const char* text;
  };
  // The "123" row has two faults and expects the name's error, so the name is checked before the
  // health options. 70000 is above the largest TCP port, 65535, and reads as no port at all, while
  // 0 parses and gets its own message.
  const Case cases[] = {
      {{.name = ""}, "Client error: managed process name must not be empty"},
      {{.name = "123", .health_http = "x"},
       "Client error: managed process name must not be all digits; numeric strings are "
       "reserved for PID addressing"},
      {{.health_http = "8080:healthz"}, "--health-http path must start with '/'"},
      {{.health_http = ":8080"}, "--health-http must start with a TCP port"},
      {{.health_http = "70000"}, "--health-http must start with a TCP port"},
      {{.health_http = "http"}, "--health-http must start with a TCP port"},
      {{.health_http = "0"}, "--health-http port must be greater than 0"},
      {{.health_failure_threshold = 3},
       "health timing flags require --health-http or --health-tcp"},
      {{.health_http = "1", .health_tcp = 2}, "use only one of --health-http or --health-tcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.options).error(), c.text) << c.text;
}

TEST(SbxExecDetach, StartedPid) {
  EXPECT_EQ(started_pid(json::parse(R"({"pid": 42})")), 42);
  EXPECT_EQ(started_pid(json::parse(R"({"pid": -3})")), -3);
  // Only a JSON integer that fits a signed 64-bit value counts: 42.0 is a float, and
  // 9223372036854775808 is 2^63, one too large.
  for (const char* bad : {R"({"pid": 42.0})", R"({})", R"([42])", R"({"pid": "42"})",
                          R"({"pid": 9223372036854775808})"})
    EXPECT_FALSE(started_pid(json::parse(bad))) << bad;
}

}  // namespace
}  // namespace qm::cli::sbx
