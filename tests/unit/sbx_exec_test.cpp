#include <gtest/gtest.h>

#include "cli/commands/sbx/exec.hpp"

using nlohmann::json;
using qm::cli::ExecEvent;

namespace {

struct Want {
  ExecEvent::Kind kind;
  std::string line;
  std::int32_t status = 0;
};

}  // namespace

TEST(SbxExecEvents, ClassifiesEventsByTheirKeys) {
  using K = ExecEvent::Kind;
  struct Case {
    const char* data;
    Want want;
  };
  const Case cases[] = {
      {R"({"type":"output","line":"a","stream":"stdout"})", {K::Stdout, "a"}},
      {R"({"line":"b","stream":"stderr"})", {K::Stderr, "b"}},
      {R"({"line":"c","stream":"STDERR"})", {K::Stdout, "c"}},
      {R"({"line":"d"})", {K::Stdout, "d"}},
      {R"({"line":"","stream":7})", {K::Stdout, ""}},
      // A line is never an exit, even when it carries a code.
      {R"({"line":"e","exit_code":3})", {K::Stdout, "e"}},
      {R"({"event":"keepalive","line":"x"})", {K::Skip, ""}},
      {R"({"kind":"heartbeat","exit_code":2})", {K::Skip, ""}},
      {R"({"type":"Heartbeat","exit_code":2})", {K::Exit, "", 2}},
      {R"({"exit_code":0})", {K::Exit, "", 0}},
      {R"({"exit_code":3,"signal":9})", {K::Exit, "", 3}},
      {R"({"exit_code":0,"signal":9})", {K::Exit, "", 0}},
      {R"({"exit_code":null,"signal":9})", {K::Exit, "", 137}},
      {R"({"exit_code":1.0,"signal":15})", {K::Exit, "", 143}},
      {R"({"exit_code":-1})", {K::Exit, "", -1}},
      {R"({"exit_code":4294967299})", {K::Exit, "", 3}},
      // Low 32 bits zero: still a failure.
      {R"({"exit_code":4294967296})", {K::Exit, "", 1}},
      {R"({"exit_code":18446744073709551615,"signal":2})", {K::Exit, "", 130}},
      {R"({"signal":-128})", {K::Exit, "", 1}},
      {R"({"exit_code":"3"})", {K::Skip, ""}},
      {R"({"pid":12,"started_at":1})", {K::Skip, ""}},
      {R"({})", {K::Skip, ""}},
      {R"([1,2])", {K::Skip, ""}},
      {R"(42)", {K::Skip, ""}},
  };
  for (const auto& c : cases) {
    const json event = json::parse(c.data);
    const auto got = qm::cli::classify_exec_event(event);
    EXPECT_EQ(got.kind, c.want.kind) << c.data;
    EXPECT_EQ(got.line, c.want.line) << c.data;
    EXPECT_EQ(got.status, c.want.status) << c.data;
  }
}

TEST(SbxExecEvents, FinalStatusDefaultsToOne) {
  EXPECT_EQ(qm::cli::final_exec_status(std::nullopt), 1);
  EXPECT_EQ(qm::cli::final_exec_status(0), 0);
  EXPECT_EQ(qm::cli::final_exec_status(137), 137);
}
