/*
 * Runs the process record readers over tables of JSON text and compares strings: the record
 * written back out on success, or a line starting with "error: " that holds the message. Small
 * builders assemble inputs so that a row shows just the part that varies. Process info is read
 * alone, then with its nested managed record, then in lists; run events and log filters follow
 * rules of their own. The closing tests cover the plain number reader and the writers directly.
 */
#include "sdk/process_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/record_test_support.hpp"

namespace {

using namespace qm::sdk;

using qm::test::Case;
using qm::test::outcome;

// What process("") reads back as: the flags and args get their defaults and are written, while
// absent optional fields are left out.
constexpr const char* kProcessOut =
    R"({"pid":1,"status":"running","oom_killed":false,"stdin_writable":false,"command":"sh","args":[],"started_at":"t0"})";

// The text before extra is 60 characters long, which the expected columns rely on. With a second
// pid appended, the comma is column 61 and the repeated key ends at 66, where the duplicate is
// reported. A non-empty extra must start with a comma.
std::string process(const std::string& extra) {
  return R"({"pid":1,"status":"running","command":"sh","started_at":"t0")" + extra + "}";
}

// Extra lands inside the managed object, after its last field, and the brace added here closes
// that object; process adds the outer one. The empty restart makes the reader supply on_failure
// and backoffs of 500 and 30000 ms.
std::string managed(const std::string& extra) {
  return process(
      R"(,"managed":{"id":"m1","status":"running","restart_count":0,"restart":{},"health_status":"disabled","consecutive_health_failures":0)" +
      extra + "}");
}

constexpr const char* kManagedOut =
    R"({"pid":1,"status":"running","oom_killed":false,"stdin_writable":false,"command":"sh","args":[],"started_at":"t0","managed":{"id":"m1","status":"running","restart_count":0,"restart":{"policy":"on_failure","initial_backoff_ms":500,"max_backoff_ms":30000},"health_status":"disabled","consecutive_health_failures":0}})";

// The result stops right after restart, so that argument must also carry the remaining managed
// fields and both closing braces. Extra goes between id and status, where name is written, and
// must end with a comma.
std::string managed_out(const std::string& restart, const std::string& extra) {
  return std::string(
             R"({"pid":1,"status":"running","oom_killed":false,"stdin_writable":false,"command":"sh","args":[],"started_at":"t0","managed":{"id":"m1",)") +
         extra + R"("status":"running","restart_count":0,"restart":)" + restart;
}

TEST(ProcessInfoRecord, Reading) {
  // Unknown keys such as exitCode are skipped, and a null exit_code or ended_at counts as absent.
  // A null started_at is a value and is written back, while leaving the key out is an error.
  // Integers must be written as such, so 1e3 is refused as the floating point 1000.0, and
  // 9223372036854775808 is one past the largest i64. A wrong value is reported at its last
  // character, a missing field at the closing brace.
  const std::vector<Case> cases = {
      {process(""), kProcessOut},
      {process(R"(,"exit_code":null,"exitCode":3,"managed":null,"ended_at":null,"x":[{}])"),
       kProcessOut},
      {R"({"handle":4,"pid":-2,"status":"exited","exit_code":0,"signal":9,"oom_killed":true,"stdin_writable":true,"command":"ls","args":["-l"],"started_at":17,"ended_at":{"s":1}})",
       R"({"handle":4,"pid":-2,"status":"exited","exit_code":0,"signal":9,"oom_killed":true,"stdin_writable":true,"command":"ls","args":["-l"],"started_at":17,"ended_at":{"s":1}})"},
      {R"({"pid":1,"status":"s","command":"c","started_at":null})",
       R"({"pid":1,"status":"s","oom_killed":false,"stdin_writable":false,"command":"c","args":[],"started_at":null})"},
      {R"([null,1,"running",null,null,false,false,"sh",[],"t0"])", kProcessOut},
      {R"({"command":"c","started_at":1})", "error: missing field `pid` at line 1 column 30"},
      {R"({"pid":1,"status":"s","command":"c"})",
       "error: missing field `started_at` at line 1 column 36"},
      {R"({"pid":1,"pid":2})", "error: duplicate field `pid` at line 1 column 14"},
      {process(R"(,"oom_killed":null)"),
       "error: oom_killed: invalid type: null, expected a boolean at line 1 column 78"},
      {process(R"(,"pid":1)"), "error: duplicate field `pid` at line 1 column 66"},
      {R"({"pid":9223372036854775808})",
       "error: pid: invalid value: integer `9223372036854775808`, expected i64 at line 1 column "
       "26"},
      {R"({"pid":1e3})",
       "error: pid: invalid type: floating point `1000.0`, expected i64 at line "
       "1 column 10"},
      {R"({"args":"a b"})",
       "error: args: invalid type: string \"a b\", expected a sequence at line 1 column 13"},
      {R"([null,1,"running",null,null,false,false,"sh"])",
       "error: invalid length 8, expected struct ProcessInfo with 12 elements at line 1 column 45"},
      {R"(7)", "error: invalid type: integer `7`, expected struct ProcessInfo at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_process_info(c.text)), c.expected) << c.text;
}

// Columns count through the whole text, not within the nested object. For the row without an id,
// the process part takes 60 characters, the managed key with its comma and colon reaches 71, and
// the object's closing brace is at 91, where the missing field is reported.
TEST(ProcessManagedInfoRecord, ReadingThroughTheProcess) {
  // An error path names the field whose value is bad, such as managed.health_check.port, but for a
  // missing field it names the object that lacks it. Null is accepted for health_check and
  // last_exit, yet refused for restart, and for interval_ms even though that key may be left out.
  // The array ["always",5] stops early: policy and max_restarts are set and both backoffs keep
  // their defaults. 65536 and 4294967296 are the first values past u16 and u32.
  const std::vector<Case> cases = {
      {managed(""), kManagedOut},
      // health check defaults, enum in object form, free next_restart_at
      {managed(
           R"(,"name":"web","health_check":{"type":{"tcp":null},"port":8080},"last_exit":{"ended_at":null},"last_error":"e","next_restart_at":{"at":[1]})"),
       managed_out(
           R"({"policy":"on_failure","initial_backoff_ms":500,"max_backoff_ms":30000},"health_check":{"type":"tcp","port":8080,"initial_delay_ms":5000,"interval_ms":1000,"timeout_ms":500,"failure_threshold":3},"health_status":"disabled","consecutive_health_failures":0,"last_exit":{"oom_killed":false,"ended_at":null},"last_error":"e","next_restart_at":{"at":[1]}}})",
           R"("name":"web",)")},
      {managed(R"(,"health_check":null,"last_exit":null,"next_restart_at":null,"name":null)"),
       kManagedOut},
      {process(
           R"(,"managed":["m1",null,"backing_off",3,["always",5],null,"healthy",1,[1,null,true,"2024"],null,12.5])"),
       R"({"pid":1,"status":"running","oom_killed":false,"stdin_writable":false,"command":"sh","args":[],"started_at":"t0","managed":{"id":"m1","status":"backing_off","restart_count":3,"restart":{"policy":"always","max_restarts":5,"initial_backoff_ms":500,"max_backoff_ms":30000},"health_status":"healthy","consecutive_health_failures":1,"last_exit":{"exit_code":1,"oom_killed":true,"ended_at":"2024"},"next_restart_at":12.5}})"},
      {process(R"(,"managed":{"status":"running"})"),
       "error: managed: missing field `id` at line 1 column 91"},
      {process(
           R"(,"managed":{"id":"m","status":"running","restartCount":0,"restart":{},"healthStatus":"disabled","consecutiveHealthFailures":0})"),
       "error: managed: missing field `restart_count` at line 1 column 186"},
      {process(R"(,"managed":["m",null,"running"])"),
       "error: managed: invalid length 3, expected struct ProcessManagedInfo with 11 elements at "
       "line 1 column 91"},
      {managed(R"(,"status":"running")"),
       "error: managed: duplicate field `status` at line 1 column 199"},
      {process(R"(,"managed":{"id":"m","status":"paused"})"),
       "error: managed.status: unknown variant `paused`, expected one of `starting`, `running`, "
       "`backing_off`, `stopped` at line 1 column 98"},
      {process(R"(,"managed":{"id":"m","status":1})"),
       "error: managed.status: expected value at line 1 column 91"},
      {process(R"(,"managed":{"id":"m","status":{"running":0}})"),
       "error: managed.status: invalid type: integer `0`, expected unit at line 1 column 102"},
      {process(R"(,"managed":{"id":"m","status":"running","restart_count":4294967296})"),
       "error: managed.restart_count: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 126"},
      {process(R"(,"managed":{"id":"m","status":"running","restart_count":1.0})"),
       "error: managed.restart_count: invalid type: floating point `1.0`, expected u32 at line 1 "
       "column 119"},
      {managed(R"(,"health_check":{"type":"http"})"),
       "error: managed.health_check: missing field `port` at line 1 column 221"},
      {managed(R"(,"health_check":{"type":"udp","port":1})"),
       "error: managed.health_check.type: unknown variant `udp`, expected `http` or `tcp` at line "
       "1 column 219"},
      {managed(R"(,"health_check":{"type":"tcp","port":65536})"),
       "error: managed.health_check.port: invalid value: integer `65536`, expected u16 at line 1 "
       "column 232"},
      {managed(R"(,"health_check":{"type":"tcp","port":-1})"),
       "error: managed.health_check.port: invalid value: integer `-1`, expected u16 at line 1 "
       "column 229"},
      {managed(R"(,"health_check":{"type":"tcp","port":1,"interval_ms":null})"),
       "error: managed.health_check.interval_ms: invalid type: null, expected u64 at line 1 column "
       "247"},
      {managed(R"(,"last_exit":{"exit_code":1})"),
       "error: managed.last_exit: missing field `ended_at` at line 1 column 218"},
      {managed(R"(,"last_exit":[])"),
       "error: managed.last_exit: invalid length 0, expected struct SupervisedProcessExit with 4 "
       "elements at line 1 column 205"},
      {managed(R"(,"last_exit":"x")"),
       "error: managed.last_exit: invalid type: string \"x\", expected struct "
       "SupervisedProcessExit "
       "at line 1 column 206"},
      {process(
           R"(,"managed":{"id":"m","status":"running","restart_count":0,"restart":{"policy":"sometimes"}})"),
       "error: managed.restart.policy: unknown variant `sometimes`, expected one of `never`, "
       "`on_failure`, `always` at line 1 column 149"},
      {process(
           R"(,"managed":{"id":"m","status":"running","restart_count":0,"restart":{"max_restarts":-1}})"),
       "error: managed.restart.max_restarts: invalid value: integer `-1`, expected u32 at line 1 "
       "column 146"},
      {process(R"(,"managed":{"id":"m","status":"running","restart_count":0,"restart":null})"),
       "error: managed.restart: invalid type: null, expected struct RestartPolicyConfig at line 1 "
       "column 132"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_process_info(c.text)), c.expected) << c.text;
}

TEST(ProcessManagedInfoRecord, OwnReader) {
  // Success and presence are separate here: JSON null is a successful read that holds no record,
  // so both levels are checked before use.
  auto none = decode_process_managed_info(" null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto rec = decode_process_managed_info(
      R"({"id":"m","status":"stopped","restart_count":2,"restart":{"policy":"never"},"health_status":"unhealthy","consecutive_health_failures":4})");
  ASSERT_TRUE(rec) << rec.error().text();
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->status, ManagedProcessStatus::Stopped);
  EXPECT_EQ((*rec)->restart.policy, RestartPolicy::Never);
  EXPECT_EQ((*rec)->health_status, HealthStatus::Unhealthy);
  // The path starts at restart, since the input is the managed record itself. The bad value is
  // reported although restart_count and health_status are absent too, because missing fields are
  // looked for only once the object has been read.
  auto bad = decode_process_managed_info(
      R"({"id":"m","status":"running","restart":{"initial_backoff_ms":"1"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      "restart.initial_backoff_ms: invalid type: string \"1\", expected u64 at line 1 column 64");
}

TEST(ListProcessesResponseRecord, Reading) {
  // In the array form the struct is the outer array and its one field the inner one. So [[]] is an
  // empty list, whereas [[[]]] holds one process without fields, and the path shows positions,
  // [0][0], because there are no keys. In the row with a bad second pid, the opening takes 14
  // characters and the first process 61, and the bad value ends 11 later, at 86.
  const std::vector<Case> cases = {
      {R"({"processes":[]})", R"({"processes":[]})"},
      {R"({"next":1,"processes":[)" + process("") + "]}",
       std::string(R"({"processes":[)") + kProcessOut + "]}"},
      {R"({})", "error: missing field `processes` at line 1 column 2"},
      {R"({"processes":[],"processes":[]})",
       "error: duplicate field `processes` at line 1 column 27"},
      {R"({"processes":null})",
       "error: processes: invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"processes":[)" + process("") + R"(,{"pid":"1"}]})",
       "error: processes[1].pid: invalid type: string \"1\", expected i64 at line 1 column 86"},
      {R"({"processes":[)" + process("") + R"(,{"pid":1}]})",
       "error: processes[1]: missing field `status` at line 1 column 85"},
      {R"([[]])", R"({"processes":[]})"},
      {R"([[[]]])",
       "error: [0][0]: invalid length 0, expected struct ProcessInfo with 12 elements at line 1 "
       "column 4"},
      {R"([])",
       "error: invalid length 0, expected struct ListProcessesResponse with 1 element at line 1 "
       "column 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(decode_list_processes_response(c.text)), c.expected) << c.text;
}

// Flattens an event to the name of its shape and its values, with - for an absent one, so the
// table below can compare plain strings.
std::string event(std::string_view data) {
  auto r = decode_run_process_event(data);
  if (!r) return "error: " + r.error().text();
  // std::visit needs a callable overload for each alternative, so an event shape added to the
  // variant without one here does not compile.
  struct Visit {
    std::string operator()(const RunProcessEvent::Started& s) const {
      // dump keeps JSON quoting, which tells a string from a bare number or null.
      return "started " + std::to_string(s.pid) + " " + s.started_at.dump();
    }
    std::string operator()(const OutputEvent& o) const {
      return "output " + o.line + " " + o.timestamp.dump() + " " + o.stream.value_or("-");
    }
    std::string operator()(const RunProcessEvent::Exited& e) const {
      return "exited " + (e.exit_code ? std::to_string(*e.exit_code) : "-") + " " +
             (e.signal ? std::to_string(*e.signal) : "-") + " " + (e.oom_killed ? "oom" : "-");
    }
  };
  return std::visit(Visit{}, r->event);
}

// The shapes carry no tag and are tried in the order started, output, exited; the first that fits
// wins. An object that fits both started and output is therefore started. The exit shape has no
// required field and skips unknown keys, so it takes {} and objects the other two refused, unless
// one of its own fields is malformed or repeated.
TEST(RunProcessEventShapes, Classification) {
  // The array rows show the output shape taking two or three elements, while one or four match
  // nothing. Keys are compared after unescaping, so the escaped spelling of line still counts.
  // Broken JSON and too deep nesting keep their own message and position, while a failure to match
  // has no position. With 128 opening brackets the last one exceeds the limit, hence column 128.
  const std::vector<Case> cases = {
      {R"({"pid":7,"started_at":null})", "started 7 null"},
      {R"({"pid":7,"started_at":1,"line":"l","timestamp":2})", "started 7 1"},
      {R"({"line":"hi","timestamp":"t","stream":"stderr"})", "output hi \"t\" stderr"},
      {R"(["hi",5])", "output hi 5 -"},
      {R"(["hi",5,null])", "output hi 5 -"},
      {R"(["hi",5,"stdout"])", "output hi 5 stdout"},
      {R"({"exit_code":3,"oom_killed":true})", "exited 3 - oom"},
      {R"({"signal":9,"extra":[1]})", "exited - 9 -"},
      {R"({})", "exited - - -"},
      // a repeated pid rejects the started shape; the exit shape skips the key
      {R"({"pid":1,"pid":2,"started_at":0})", "exited - - -"},
      {R"({"pid":1.5,"started_at":0})", "exited - - -"},
      {R"({"pid":1,"started_at":0,"pid":2})", "exited - - -"},
      {R"(["hi"])", "error: data did not match any variant of untagged enum RunProcessEvent"},
      {R"(["hi",1,"s","x"])",
       "error: data did not match any variant of untagged enum RunProcessEvent"},
      {R"({"exit_code":"1"})",
       "error: data did not match any variant of untagged enum RunProcessEvent"},
      {R"({"exit_code":1,"exit_code":2})",
       "error: data did not match any variant of untagged enum RunProcessEvent"},
      {R"("text")", "error: data did not match any variant of untagged enum RunProcessEvent"},
      // each shape's type rules on one object
      {R"({"line":"a\tb","timestamp":null,"stream":null})", "output a\tb null -"},
      {R"({"\u006cine":"x","timestamp":[1,{"k":2}]})", "output x [1,{\"k\":2}] -"},
      {R"({"line":"x","timestamp":1,"stream":5,"exit_code":4})", "exited 4 - -"},
      {R"({"pid":9223372036854775808,"started_at":0,"signal":-3})", "exited - -3 -"},
      {R"({"pid":-1,"started_at":{"at":0},"oom_killed":null})", "started -1 {\"at\":0}"},
      {R"({"exit_code":null,"signal":2,"oom_killed":false,"line":1})", "exited - 2 -"},
      {R"({"exit_code":-0})",
       "error: data did not match any variant of untagged enum RunProcessEvent"},
      {R"({"oom_killed":null})",
       "error: data did not match any variant of untagged enum RunProcessEvent"},
      {R"({"line":"x","line":"y","timestamp":1})", "exited - - -"},
      {R"({"pid":1,)", "error: EOF while parsing a value at line 1 column 9"},
      {std::string(128, '[') + std::string(128, ']'),
       "error: recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(event(c.text), c.expected) << c.text;
}

TEST(SandboxProcessLogFilterRecord, Reading) {
  // These keys are camel-case, unlike those of the process records. The -1 shows that firstSeen is
  // signed, and logCount sits at the top of the u64 range.
  const std::string full =
      R"({"processId":"p","processPid":"42","processCommand":"sh","processManagedId":"m","processManagedName":"n","firstSeen":-1,"lastSeen":2,"logCount":18446744073709551615})";
  EXPECT_EQ(
      outcome(decode_process_log_filter(full)),
      R"({"processId":"p","processPid":"42","processCommand":"sh","processManagedId":"m","processManagedName":"n","firstSeen":-1,"lastSeen":2,"logCount":18446744073709551615})");
  // processPid is text even though it holds digits, so a bare 42 is refused. Errors of this reader
  // carry no field path, unlike those of decode_process_info.
  EXPECT_EQ(outcome(decode_process_log_filter(R"({"processId":"p","processPid":42})")),
            "error: invalid type: integer `42`, expected a string at line 1 column 32");
  EXPECT_EQ(outcome(decode_process_log_filter(R"({"logCount":-1})")),
            "error: invalid value: integer `-1`, expected u64 at line 1 column 14");
  EXPECT_EQ(outcome(decode_process_log_filter(R"({"processId":"p","processManagedName":null})")),
            "error: invalid type: null, expected a string at line 1 column 42");
  // Seven fields are missing, and the first of them in record order is named.
  EXPECT_EQ(outcome(decode_process_log_filter(R"({"processId":"p"})")),
            "error: missing field `processPid` at line 1 column 17");
  EXPECT_EQ(outcome(decode_process_log_filter(R"(["p","1","c","m","n",1,2])")),
            "error: invalid length 7, expected struct SandboxProcessLogFilter with 8 elements at "
            "line 1 column 25");
  auto list = decode_process_log_filters("[" + full + "," + full + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(ReadJsonU64, Values) {
  // A negative integer is a bad value, while 1.0 and 1e2 are a bad type even though both are
  // whole. 18446744073709551616, one past the u64 maximum, no longer fits an integer and is read
  // as floating point, so it too is reported as a type error.
  const std::vector<Case> cases = {
      {"0", "0"},
      {" 18446744073709551615 ", "18446744073709551615"},
      {"-1", "error: invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.0", "error: invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e2", "error: invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
      {"18446744073709551616",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
       "20"},
      {R"("5")", "error: invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"null", "error: invalid type: null, expected u64 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_json_u64(std::string_view(c.text));
    EXPECT_EQ(r ? std::to_string(*r) : "error: " + r.error().text(), c.expected) << c.text;
  }
}

TEST(ProcessRecordWriters, FieldOrderAndLeftOutAbsentValues) {
  // A default-constructed config is written just like the one the readers fill in for an empty
  // restart object; max_restarts has no default and is left out.
  EXPECT_EQ(to_json(RestartPolicyConfig{}).dump(),
            R"({"policy":"on_failure","initial_backoff_ms":500,"max_backoff_ms":30000})");
  // The timings and the threshold come from the member defaults. Path has no default and is
  // written here because it is set.
  ProcessHealthCheck check;
  check.type = HealthCheckType::Tcp;
  check.port = 22;
  check.path = "/health";
  EXPECT_EQ(
      to_json(check).dump(),
      R"({"type":"tcp","port":22,"path":"/health","initial_delay_ms":5000,"interval_ms":1000,"timeout_ms":500,"failure_threshold":3})");
  EXPECT_EQ(to_string(ManagedProcessStatus::BackingOff), "backing_off");
  EXPECT_EQ(to_string(HealthStatus::Starting), "starting");
}

}  // namespace
