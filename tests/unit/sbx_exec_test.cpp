/*
 * Pins the path of an exec stream from JSON text to events, and from events to written lines and
 * an exit status, and also how options become a request body. The reader tests go through
 * read_event, which checks one JSON text at a time. The relay tests wrap such texts as server-sent
 * events with sse, feed them to an ExecRelay, and then look at the log kept by RecordingOutput and
 * at the status from finish. The body tests fill an ExecOptions and check either the JSON or the
 * usage error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cli/commands/sbx/exec.hpp"
#include "support/json.hpp"

using nlohmann::json;
using qm::cli::sbx::ExecEvent;

namespace {

// The event read from a text, with the line copied out of the reader's storage.
struct Read {
  ExecEvent::Kind kind;
  std::string line;
  std::int32_t status;
};
std::expected<Read, qm::support::JsonError> read_event(std::string_view data) {
  std::string storage;
  auto ev = qm::cli::sbx::read_exec_event(data, storage);
  if (!ev) return std::unexpected(ev.error());
  // The line has to be copied before returning, because storage ends with this function and a view
  // into it would dangle.
  return Read{ev->kind, std::string(ev->line), ev->status};
}

// status stays 0 where a case leaves it out, so those cases also check that lines and skipped
// events carry no status of their own.
struct Want {
  ExecEvent::Kind kind;
  std::string line;
  std::int32_t status = 0;
};

struct EventCase {
  const char* data;
  Want want;
};

// The array is taken by reference so that its length is deduced and the loop covers every case.
// Each message prints the JSON text, since all failures are reported from these same few lines.
template <std::size_t N>
void expect_events(const EventCase (&cases)[N]) {
  for (const auto& c : cases) {
    const auto got = read_event(c.data);
    ASSERT_TRUE(got.has_value()) << c.data << ": " << got.error().text();
    EXPECT_EQ(got->kind, c.want.kind) << c.data;
    EXPECT_EQ(got->line, c.want.line) << c.data;
    EXPECT_EQ(got->status, c.want.status) << c.data;
  }
}

// Keeps the low 32 bits as a signed number: 4294967299, which is 2^32 + 3, gives 3, and -1 stays
// -1. The unsigned steps drop the high half, and the last cast reads what remains as two's
// complement.
constexpr std::int32_t low32_of(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

// The order of the checks matters: a keepalive or heartbeat marker wins over everything else, then
// a string line, then an integer exit_code, then signal. An event with none of these is skipped.
// Markers and stream names match by exact case, so 'STDERR' goes to stdout and 'Heartbeat' does
// not hide the exit code.
TEST(SbxExecEvents, ClassifiesEventsByTheirKeys) {
  using K = ExecEvent::Kind;
  // Signal n gives 128 + n, so 9 gives 137, but only when exit_code is not an integer that fits in
  // signed 64 bits: null, 1.0 and 18446744073709551615 all fall through to it. Signal -128 adds up
  // to 0 and is turned into 1, because a status of 0 would read as success.
  const EventCase cases[] = {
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
  expect_events(cases);
}

// The last value of a repeated key counts even when its type differs: the number 5 takes the
// earlier line away, so the event becomes an exit. Keys are compared after their escapes are
// decoded, and a line inside a nested object does not count.
TEST(SbxExecEvents, LaterMembersReplaceEarlierOnes) {
  using K = ExecEvent::Kind;
  EXPECT_EQ(read_event(R"({"line":"a","line":5,"exit_code":2})")->kind, K::Exit);
  EXPECT_EQ(read_event(R"({"stream":"stderr","stream":"x","line":"a"})")->kind, K::Stdout);
  EXPECT_EQ(read_event(R"({"type":"keepalive","type":"output","line":"a"})")->kind, K::Stdout);
  EXPECT_EQ(read_event(R"({"\u006cine":"esc\n"})")->line, "esc\n");
  EXPECT_EQ(read_event(R"({"nested":{"line":"no"},"exit_code":0})")->kind, K::Exit);
}

// The whole text has to be valid, so an event fails on trailing data even when a usable line came
// first.
TEST(SbxExecEvents, InvalidDataGivesTheReadersOwnError) {
  // The same texts as the whole-document reader gives.
  for (const char* data :
       {"plain text", R"({"line":"x"} {})", R"({"line":"x",})", R"({"a":[1,}")", R"([1,2)",
        R"({"exit_code":01})", R"({"line":"\q"})", "nul", R"({"a":{"b":tru}})",
        "{\"line\":\"a\x01\"}", R"({"line":"unterminated)"}) {
    const auto got = read_event(data);
    ASSERT_FALSE(got.has_value()) << data;
    qm::support::JsonParseOptions options;
    // The event reader accepts repeated keys, so the document reader is set to accept them too and
    // the two are compared on equal terms.
    options.allow_duplicate_keys = true;
    const auto whole = qm::support::parse_json(data, options);
    ASSERT_FALSE(whole.has_value()) << data;
    EXPECT_EQ(got.error().text(), whole.error().text()) << data;
  }
  // One literal text is needed, since the comparisons above would still pass if both readers
  // changed their wording together.
  EXPECT_EQ(read_event("plain text").error().text(), "expected value at line 1 column 1");
}

TEST(SbxExecEvents, FinalStatusDefaultsToOne) {
  // No status means that no exit event was seen, which must not look like success.
  EXPECT_EQ(qm::cli::sbx::final_exec_status(std::nullopt), 1);
  EXPECT_EQ(qm::cli::sbx::final_exec_status(0), 0);
  EXPECT_EQ(qm::cli::sbx::final_exec_status(137), 137);
}

namespace {

// Records what the relay writes, in order, with a marker for each flush.
class RecordingOutput final : public qm::cli::sbx::ExecOutput {
 public:
  // Both streams and the flushes share one string, so a test can check the order between them,
  // which separate buffers would lose.
  std::string log;
  int close_after = -1;  // stdout lines accepted before the reader goes away

  std::expected<bool, qm::support::IoError> out_line(std::string_view line) override {
    // A negative count passes both checks, so the output never closes. With close_after at 1, the
    // first line is logged and leaves 0, and the second gets false, which reports a reader that
    // went away rather than an IoError.
    if (close_after == 0) return false;
    if (close_after > 0) --close_after;
    log += "out:" + std::string(line) + "\n";
    return true;
  }
  // close_after does not apply to stderr lines.
  std::expected<bool, qm::support::IoError> err_line(std::string_view line) override {
    log += "err:" + std::string(line) + "\n";
    return true;
  }
  std::expected<bool, qm::support::IoError> flush() override {
    log += "|";
    return true;
  }
};

// Each text becomes one event: a data field ended by a blank line. A text must not contain a
// newline, or what follows it would be read as a separate field.
std::string sse(std::initializer_list<const char*> datas) {
  std::string out;
  for (const char* d : datas) out += std::string("data: ") + d + "\n\n";
  return out;
}

}  // namespace

// An exit event does not end the relay: the line 'late' after it is still written, and status 3 is
// held until finish returns it.
TEST(SbxExecRelay, SplitChunksInterleaveInEventOrder) {
  const std::string stream =
      sse({R"({"pid":1})", R"({"line":"a","stream":"stdout"})", R"({"line":"b","stream":"stderr"})",
           R"({"line":"c"})", R"({"exit_code":3})", R"({"line":"late"})"});
  // Every split point gives the same lines in the same order.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // Each cut needs a fresh relay, as it carries unfinished events from one feed to the next. The
    // first and last cuts make one chunk empty, which must be accepted too.
    RecordingOutput out;
    qm::cli::sbx::ExecRelay relay(out);
    ASSERT_TRUE(relay.feed(std::string_view(stream).substr(0, cut)).has_value());
    ASSERT_TRUE(relay.feed(std::string_view(stream).substr(cut)).has_value());
    auto status = relay.finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    std::string lines;
    for (char ch : out.log) {
      // Flush markers are left out because only the lines and their order are pinned here,
      // wherever the chunks were cut.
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
  // The last exit event wins, so 2 followed by 0 gives 0. In the last row, blank data and valid
  // JSON that is no known event are passed over without an error and without touching the status.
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
  // The earlier line was written and flushed before feed returned the error, while 'after', though
  // in the same chunk, was not written.
  EXPECT_EQ(out.log, "out:before\n|");

  RecordingOutput out2;
  qm::cli::sbx::ExecRelay trailing(out2);
  auto fed2 = trailing.feed(sse({R"({"line":"x"} {})"}));
  ASSERT_FALSE(fed2.has_value());
  EXPECT_TRUE(fed2.error().is<qm::cli::CliError::Json>());
}

TEST(SbxExecRelay, BrokenStreamIsReportedAfterEarlierLines) {
  RecordingOutput out;
  qm::cli::sbx::ExecRelay relay(out);
  // FF and FE never occur in UTF-8, so decoding the stream fails before this event is read as
  // JSON. That is why the error is Other and not Json.
  auto fed = relay.feed(sse({R"({"line":"ok"})"}) + "data: \xff\xfe\n\n");
  ASSERT_FALSE(fed.has_value());
  EXPECT_TRUE(fed.error().is<qm::cli::CliError::Other>());
  // Only the start is compared, since the rest is the decoder's own description.
  EXPECT_TRUE(fed.error().text().starts_with("failed to stream process output: UTF8 error: "))
      << fed.error().text();
  EXPECT_EQ(out.log, "out:ok\n|");
}

TEST(SbxExecRelay, ClosedOutputStopsTheRelay) {
  RecordingOutput out;
  out.close_after = 1;
  qm::cli::sbx::ExecRelay relay(out);
  // A closed output is not an error: feed succeeds, and output_closed is how the caller learns
  // that it can stop.
  ASSERT_TRUE(
      relay.feed(sse({R"({"line":"1"})", R"({"line":"2"})", R"({"line":"3"})"})).has_value());
  EXPECT_TRUE(relay.output_closed());
  // There is no '|' at the end, so the relay does not flush an output that has closed.
  EXPECT_EQ(out.log, "out:1\n");
}

TEST(SbxExecBody, KeysOnlyWhenGiven) {
  qm::cli::sbx::ExecOptions a;
  a.sandbox_id = "sb";
  a.command = "ls";
  EXPECT_EQ(qm::cli::sbx::exec_request_body(a).value(), (json{{"command", "ls"}}));

  a.args = {"-l", "/"};
  // Entries are split at the first '=', so the value of B is 'x=y'.
  a.env = {"A=1", "B=x=y"};
  a.workdir = "/tmp";
  a.timeout = 30;
  a.user = " root ";
  const auto body = qm::cli::sbx::exec_request_body(a).value();
  // The dumped text is compared because it shows the timeout as 30.0, while json values of 30 and
  // 30.0 compare equal. Keys come out sorted, whatever order the body was filled in. The spaces
  // around the user are sent as given.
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
  // Some cases break two rules at once to pin which error is reported. The checks for --detach and
  // --timeout come before the env format, so the 'BAD' entries are not the ones named.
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
      {[](auto& a) {
         a.name = "web";
         a.env = {"BAD"};
       },
       "managed process flags require --detach; use plain `qm sbx exec` for blocking output"},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh options holding only a command, so the error comes from what set
    // changed.
    qm::cli::sbx::ExecOptions a;
    a.command = "x";
    c.set(a);
    auto body = qm::cli::sbx::exec_request_body(a);
    ASSERT_FALSE(body.has_value()) << c.want;
    EXPECT_TRUE(body.error().is<qm::cli::CliError::Usage>());
    EXPECT_EQ(body.error().text(), c.want);
  }
}

// Plain events (flat objects of simple strings and integers) are read without the general
// reader; spacing, key order, duplicates and number edges must read the same as through it.
TEST(SbxExecEvents, PlainEventsReadLikeAnyOther) {
  using K = ExecEvent::Kind;
  // 9223372036854775807 is 2^63 - 1, whose low 32 bits are all ones, hence -1. One more no longer
  // fits in signed 64 bits, so signal 1 decides and gives 129, as it does for the float 2e0. The
  // -0 case has no signal to fall back on and is skipped.
  const EventCase cases[] = {
      {" { \"line\" : \"a b\" ,\t\"stream\"\r\n:\"stderr\" } ", {K::Stderr, "a b"}},
      {R"({"stream":"stderr","line":"gr\u00fc"})", {K::Stderr, "gr\xC3\xBC"}},
      {"{\"line\":\"gr\xC3\xBC\",\"note\":\"\xE2\x82\xAC\"}", {K::Stdout, "gr\xC3\xBC"}},
      {R"({"line":"1","timestamp":1700000000123,"stream":"stdout"})", {K::Stdout, "1"}},
      {R"({"exit_code":-0})", {K::Skip, ""}},  // minus zero reads as a float
      {R"({"exit_code":0,"exit_code":5})", {K::Exit, "", 5}},
      {R"({"exit_code":999999999999999999})", {K::Exit, "", low32_of(999999999999999999)}},
      {R"({"exit_code":-999999999999999999})", {K::Exit, "", low32_of(-999999999999999999)}},
      {R"({"exit_code":9223372036854775807})", {K::Exit, "", -1}},
      {R"({"exit_code":9223372036854775808,"signal":1})", {K::Exit, "", 129}},
      {R"({"exit_code":2e0,"signal":1})", {K::Exit, "", 129}},
      {R"({"signal":"9","exit_code":"1"})", {K::Skip, ""}},
      {R"({"line":true})", {K::Skip, ""}},
      {R"({ })", {K::Skip, ""}},
  };
  expect_events(cases);
  // A skipped string is still checked as UTF-8, and a bad number still fails.
  for (const char* data : {"{\"note\":\"\xFF\",\"line\":\"a\"}", R"({"exit_code":1.})",
                           R"({"exit_code":-})", R"({"line":"a"}})"}) {
    const auto got = read_event(data);
    ASSERT_FALSE(got.has_value()) << data;
    qm::support::JsonParseOptions options;
    options.allow_duplicate_keys = true;
    const auto whole = qm::support::parse_json(data, options);
    ASSERT_FALSE(whole.has_value()) << data;
    // Comparing the full text covers the line and column too, so both readers have to place the
    // error at the same spot.
    EXPECT_EQ(got.error().text(), whole.error().text()) << data;
  }
}
