/*
 * Tests how the output of a command run in a sandbox is relayed, and how the request that starts
 * it is built. ExecRelay takes the event stream in pieces of any size through feed, writes lines
 * to an ExecOutput, and gives the exit status from finish once the stream is over. A recording
 * output keeps one log for both streams, so the tests can check the order between them. The last
 * test cuts one stream at many places to show that the cuts do not change the result.
 */
#include "cli/commands/sbx/exec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// Records what the relay writes, in order, with a marker after each batch of standard output.
class RecordingOutput final : public qm::cli::sbx::ExecOutput {
 public:
  // Lines appear with the prefix "out:" or "err:", and "|" closes each accepted batch of standard
  // output.
  std::string log;
  // A negative value means no limit; 0 means the reader has already gone.
  int close_after = -1;  // stdout lines accepted before the reader goes away

  // Each batch is logged line by line, then marked.
  std::expected<bool, qm::support::IoError> out_lines(std::string_view lines) override {
    // Each line of a batch must end in a newline, as the position found is used without a check
    // for npos.
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t end = lines.find('\n', at);
      // Returning here skips both the line and the batch marker, so a log without a trailing "|"
      // shows a batch that was broken off.
      if (close_after == 0) return false;
      if (close_after > 0) --close_after;
      log += "out:" + std::string(lines.substr(at, end - at)) + "\n";
      at = end + 1;
    }
    log += "|";
    return true;
  }
  std::expected<bool, qm::support::IoError> err_line(std::string_view line) override {
    log += "err:" + std::string(line) + "\n";
    return true;
  }
};

// Makes one event per string: a data line, then the blank line that ends the event. An empty
// string gives an event with empty data.
std::string sse(std::initializer_list<const char*> datas) {
  std::string out;
  for (const char* d : datas) out += std::string("data: ") + d + "\n\n";
  return out;
}

}  // namespace

TEST(SbxExecRelay, SplitChunksInterleaveInEventOrder) {
  // Covers a line without a stream, which counts as standard output, an event with a pid, which
  // prints nothing, and a line that arrives after the exit code and must still be relayed.
  const std::string stream =
      sse({R"({"pid":1})", R"({"line":"a","stream":"stdout"})", R"({"line":"b","stream":"stderr"})",
           R"({"line":"c"})", R"({"exit_code":3})", R"({"line":"late"})"});
  // Every split point gives the same lines in the same order.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    RecordingOutput out;
    qm::cli::sbx::ExecRelay relay(out);
    ASSERT_TRUE(relay.feed(std::string_view(stream).substr(0, cut)).has_value());
    ASSERT_TRUE(relay.feed(std::string_view(stream).substr(cut)).has_value());
    auto status = relay.finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    // The markers are removed because the batches depend on where the stream was cut, while the
    // lines may not.
    std::string lines;
    for (char ch : out.log) {
      if (ch != '|') lines += ch;
    }
    EXPECT_EQ(lines, "out:a\nerr:b\nout:c\nout:late\n") << cut;
  }
}

TEST(SbxExecRelay, StatusRules) {
  struct Case {
    std::initializer_list<const char*> events;
    std::int32_t want;
  };
  // A later exit code replaces an earlier one. A signal without a code gives 128 plus its number,
  // so 9 becomes 137. A stream that ends with no status gives 1. Blank data and JSON that is no
  // object, or an empty one, are passed over.
  const Case cases[] = {
      {{R"({"exit_code":0})"}, 0},
      {{R"({"exit_code":2})", R"({"exit_code":0})"}, 0},
      {{R"({"exit_code":null,"signal":9})"}, 137},
      {{R"({"line":"x"})"}, 1},
      {{"", "   ", "[1]", "7", "{}", R"({"exit_code":0})"}, 0},
  };
  for (const auto& c : cases) {
    RecordingOutput out;
    qm::cli::sbx::ExecRelay relay(out);
    ASSERT_TRUE(relay.feed(sse(c.events)).has_value());
    EXPECT_EQ(relay.finish().value(), c.want);
  }
}

TEST(SbxExecRelay, DataThatIsNotJsonEndsWithTheJsonError) {
  RecordingOutput out;
  qm::cli::sbx::ExecRelay relay(out);
  auto fed = relay.feed(sse({R"({"line":"before"})", "plain text", R"({"line":"after"})"}));
  ASSERT_FALSE(fed.has_value());
  EXPECT_TRUE(fed.error().is<qm::cli::CliError::Json>());
  EXPECT_EQ(fed.error().text(), "expected value at line 1 column 1");
  // The line before the bad event has been written and its batch closed by the time the error is
  // returned; the line after it is not relayed.
  EXPECT_EQ(out.log, "out:before\n|");

  RecordingOutput out2;
  // A complete object followed by more text is a JSON error too, so the data of an event must be
  // exactly one value.
  qm::cli::sbx::ExecRelay trailing(out2);
  auto fed2 = trailing.feed(sse({R"({"line":"x"} {})"}));
  ASSERT_FALSE(fed2.has_value());
  EXPECT_TRUE(fed2.error().is<qm::cli::CliError::Json>());
}

TEST(SbxExecRelay, BrokenStreamIsReportedAfterEarlierLines) {
  RecordingOutput out;
  qm::cli::sbx::ExecRelay relay(out);
  // The bytes FF and FE cannot occur in UTF-8. This fails in the stream reader, before any JSON is
  // parsed, and hence is the Other kind of error.
  auto fed = relay.feed(sse({R"({"line":"ok"})"}) + "data: \xff\xfe\n\n");
  ASSERT_FALSE(fed.has_value());
  EXPECT_TRUE(fed.error().is<qm::cli::CliError::Other>());
  EXPECT_TRUE(fed.error().text().starts_with("failed to stream process output: UTF8 error: "))
      << fed.error().text();
  EXPECT_EQ(out.log, "out:ok\n|");
}

TEST(SbxExecRelay, ClosedOutputStopsTheRelay) {
  RecordingOutput out;
  // The first line uses up the allowance and the second is refused. A reader that goes away is no
  // error: feed still succeeds, and output_closed tells the caller to stop.
  out.close_after = 1;
  qm::cli::sbx::ExecRelay relay(out);
  ASSERT_TRUE(
      relay.feed(sse({R"({"line":"1"})", R"({"line":"2"})", R"({"line":"3"})"})).has_value());
  EXPECT_TRUE(relay.output_closed());
  EXPECT_EQ(out.log, "out:1\n");
}

TEST(SbxExecBody, KeysOnlyWhenGiven) {
  qm::cli::sbx::ExecOptions a;
  a.sandbox_id = "sb";
  a.command = "ls";
  EXPECT_EQ(qm::cli::sbx::exec_request_body(a).value(), (json{{"command", "ls"}}));

  a.args = {"-l", "/"};
  a.env = {"A=1", "B=x=y"};
  a.workdir = "/tmp";
  a.timeout = 30;
  a.user = " root ";
  const auto body = qm::cli::sbx::exec_request_body(a).value();
  // Compared as text to pin number formats: 30 is written as 30.0. The variable "B=x=y" is split
  // at its first equals sign, and the blanks around the user are kept.
  EXPECT_EQ(body.dump(),
            R"({"args":["-l","/"],"command":"ls","env":{"A":"1","B":"x=y"},"timeout":30.0,)"
            R"("user":" root ","working_dir":"/tmp"})");
  a.timeout = 2.5;
  EXPECT_EQ(qm::cli::sbx::exec_request_body(a).value()["timeout"].dump(), "2.5");
}

TEST(SbxExecBody, OptionChecksInOrder) {
  struct Case {
    std::function<void(qm::cli::sbx::ExecOptions&)> set;
    const char* want;
  };
  // Where a case breaks two rules, the message shows which check comes first: --timeout with
  // --detach, and managed flags without --detach, are both reported ahead of a malformed variable.
  const Case cases[] = {
      {[](auto& a) { a.user = "  "; }, "--user must not be empty"},
      {[](auto& a) { a.env = {"NOEQUALS"}; }, "Invalid env format: NOEQUALS. Use KEY=VALUE."},
      {[](auto& a) { a.name = "web"; },
       "managed process flags require --detach; use plain `qm sbx exec` for blocking output"},
      {[](auto& a) { a.health_tcp = 80; },
       "managed process flags require --detach; use plain `qm sbx exec` for blocking output"},
      {[](auto& a) {
         a.detach = true;
         a.timeout = 1;
         a.env = {"BAD"};
       },
       "--timeout cannot be used with --detach"},
      {[](auto& a) { a.timeout = std::nan(""); }, "--timeout must be a finite number of seconds"},
      {[](auto& a) { a.timeout = INFINITY; }, "--timeout must be a finite number of seconds"},
      {[](auto& a) { a.timeout = -INFINITY; }, "--timeout must be a finite number of seconds"},
      {[](auto& a) {
         a.name = "web";
         a.env = {"BAD"};
       },
       "managed process flags require --detach; use plain `qm sbx exec` for blocking output"},
  };
  for (const auto& c : cases) {
    qm::cli::sbx::ExecOptions a;
    a.command = "x";
    c.set(a);
    auto body = qm::cli::sbx::exec_request_body(a);
    ASSERT_FALSE(body.has_value()) << c.want;
    EXPECT_TRUE(body.error().is<qm::cli::CliError::Usage>());
    EXPECT_EQ(body.error().text(), c.want);
  }
}

namespace {

// The lines of a relay's log, without the batch markers.
std::string lines_of(const std::string& log) {
  std::string lines;
  for (char ch : log) {
    if (ch != '|') lines += ch;
  }
  return lines;
}

struct Relayed {
  std::string lines;
  std::string result;  // the status, or the error
};

// Runs one relay over the pieces in order. An error ends the run at once, but the lines written
// before it are returned with it, so the caller can check both.
Relayed relay_pieces(const std::vector<std::string_view>& pieces) {
  RecordingOutput out;
  qm::cli::sbx::ExecRelay relay(out);
  for (auto piece : pieces) {
    // Each piece is gone once it has been fed.
    std::string copy(piece);
    if (auto fed = relay.feed(copy); !fed) return {lines_of(out.log), fed.error().text()};
    // Overwriting the buffer exposes a relay that kept a view into an earlier piece: later lines
    // would then contain "#".
    copy.assign(copy.size(), '#');
  }
  auto status = relay.finish();
  return {lines_of(out.log), status ? std::to_string(*status) : status.error().text()};
}

}  // namespace

// Events of the usual shape are read by the relay itself and all others by the event-stream
// reader; wherever the stream is cut, the two take turns without a line lost, doubled or
// moved, and the reader's line count (which its errors name) stays right.
TEST(SbxExecRelay, EveryCutRelaysTheSameLines) {
  const auto usual = [](std::string line, const char* stream) {
    return R"(data: {"line":")" + line + R"(","timestamp":1767225600000,"stream":")" + stream +
           "\"}\n\n";
  };
  // Usual events alternate with a comment, a missing space after "data:", CRLF line ends, event
  // and retry fields, and data spread over two lines. Each switch is a point where the two ways of
  // reading must hand over correctly.
  const std::string events =
      "data: {\"pid\":1}\n\n" + usual("one", "stdout") + usual("tw\\u00f6", "stderr") +
      usual("thr\xC3\xA9\\tee", "stdout") + ": a comment\n" + usual("four", "stdout") +
      "data:{\"line\":\"five\"}\n\n" + usual("six", "stdout") +
      "data: {\"line\":\"seven\"}\r\n\r\n" + usual("eight", "stdout") + "event: output\n" +
      usual("nine", "stderr") + "retry: 10\n\n" + usual("ten", "stdout") + "data: {\"line\":\n" +
      "data: \"eleven\"}\n\n" +
      usual("a long line that takes more than one step of sixteen bytes \\\"quoted\\\"", "stdout") +
      usual("", "stdout") + usual("twelve", "stdout") + R"(data: {"exit_code":4})" + "\n\n";
  const std::string want_lines =
      "out:one\nerr:tw\xC3\xB6\nout:thr\xC3\xA9\tee\nout:four\nout:five\nout:six\nout:seven\n"
      "out:eight\nerr:nine\nout:ten\nout:eleven\n"
      "out:a long line that takes more than one step of sixteen bytes \"quoted\"\nout:\n"
      "out:twelve\n";
  const std::string bad = "data: \xC3\x28\n\n";
  // The reader alone names the bad line.
  qm::support::SseReader reader;
  auto alone = reader.feed_views(events + bad, [](const qm::support::SseEventView&) {});
  ASSERT_FALSE(alone.has_value());
  const std::string want_error = "failed to stream process output: " + alone.error().text();
  EXPECT_NE(want_error.find("of line 38"), std::string::npos) << want_error;

  // The same cuts are made in the intact stream, which ends with status 4, and in the one with the
  // bad line added, which must give the same lines and then the error.
  for (const auto& [stream, result] :
       {std::pair{events, std::string("4")}, std::pair{events + bad, want_error}}) {
    const std::string_view s = stream;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      const auto two = relay_pieces({s.substr(0, i), s.substr(i)});
      ASSERT_EQ(two.lines, want_lines) << "cut " << i;
      ASSERT_EQ(two.result, result) << "cut " << i;
      // With j equal to i the middle piece is empty. Steps of 7 keep the number of runs down, and
      // since i takes every value the second cut still falls at many different places.
      for (std::size_t j = i; j <= s.size(); j += 7) {
        const auto three = relay_pieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
        ASSERT_EQ(three.lines, want_lines) << "cuts " << i << "," << j;
        ASSERT_EQ(three.result, result) << "cuts " << i << "," << j;
      }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    const auto byte_by_byte = relay_pieces(bytes);
    EXPECT_EQ(byte_by_byte.lines, want_lines);
    EXPECT_EQ(byte_by_byte.result, result);
  }
}
