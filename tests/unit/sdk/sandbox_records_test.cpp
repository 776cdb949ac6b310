/*
 * Feeds JSON texts to the decoders for sandbox, copied sandbox, list response and log signal
 * records and compares the result with an exact string. The larger tests are tables in which
 * outcome turns a decode result into re-encoded JSON or a line starting with error:. Key order,
 * defaults, omitted members, wording and column numbers are therefore part of what is checked.
 * Rows are built by with_base and log_record, which append members to a valid object, so editing
 * either base shifts the columns expected by its rows.
 */
#include "sdk/sandbox_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/record_test_support.hpp"

namespace {

using namespace qm::sdk;

using qm::test::Case;
using qm::test::outcome;

// Expected output for the smallest accepted record. The key id comes out as sandbox_id, cpus 2 as
// the double 2.0, and the absent ephemeral_disk_mb, allow_unauthenticated_access and file_systems
// as 0, false and an empty list. Absent optional members such as image are left out, not written
// as null.
constexpr const char* kMinimalOut =
    R"({"sandbox_id":"sb-1","namespace":"ns","status":"running","resources":{"cpus":2.0,"memory_mb":512,"ephemeral_disk_mb":0},"allow_unauthenticated_access":false,"file_systems":[]})";

// Leaves the object open until extra is added, so extra has to begin with a comma or be empty. The
// open text is 87 characters long, which puts that comma at column 88. A second sandbox_id key
// then runs from 89 to 100, the column its duplicate field error reports.
std::string with_base(const std::string& extra) {
  return R"({"id":"sb-1","namespace":"ns","status":"running","resources":{"cpus":2,"memory_mb":512})" +
         extra + "}";
}

// This reader reports errors without a path and accepts nothing but whitespace after the value:
// the closed base ends at column 88, a space takes 89, and the brace after it is rejected at 90. A
// record may also be an array in declaration order that stops early. Five of the 20 elements are
// enough because resources is the fifth; four give invalid length 4.
TEST(SandboxInfoRecord, PlainReading) {
  // Null equals absent for optional members such as image, but is an error for members with a
  // default, such as file_systems. An empty entrypoint is kept, while a null one disappears. A bad
  // scalar is reported at its last character, so 70000 in the port list gives column 113, and a
  // missing member at the closing brace of its object. Ports must fit 0 to 65535 and timeout_secs
  // signed 64 bits, so 9223372036854775808, one above the maximum, fails. Even 8.0 is refused as a
  // port because it is written as a fraction.
  const std::vector<Case> cases = {
      {with_base(""), kMinimalOut},
      {R"({"sandbox_id":"sb-1","namespace":"ns","status":"running","resources":{"cpus":2,"memory_mb":512}})",
       kMinimalOut},
      {R"(["sb-1","ns","running",null,{"cpus":2,"memory_mb":512}])", kMinimalOut},
      {R"(["sb-1","ns","running",null,[2,512]])", kMinimalOut},
      // members naming no field are skipped whatever they hold, repeated or not
      {with_base(R"(,"Status":1,"x":{"y":[{"z":null}]},"x":[],"sandboxId":"other")"), kMinimalOut},
      {with_base(
           R"(,"image":"img","timeout_secs":-5,"entrypoint":[],"network":{},"pool_id":"p","outcome":"o","termination_reason":"t","error_details":{"b":1,"a":[2.5]},"created_at":"2024-01-01","terminated_at":17,"name":"n","allow_unauthenticated_access":true,"exposed_ports":[0,8080,65535],"ingress_endpoint":"i","sandbox_url":"u","file_systems":[{"file_system_id":"fs","mount_path":"/m"},["fs2","/n"]])"),
       R"({"sandbox_id":"sb-1","namespace":"ns","status":"running","image":"img","resources":{"cpus":2.0,"memory_mb":512,"ephemeral_disk_mb":0},"timeout_secs":-5,"entrypoint":[],"network":{"allow_internet_access":true,"allow_out":[],"deny_out":[]},"pool_id":"p","outcome":"o","termination_reason":"t","error_details":{"a":[2.5],"b":1},"created_at":"2024-01-01","terminated_at":17,"name":"n","allow_unauthenticated_access":true,"exposed_ports":[0,8080,65535],"ingress_endpoint":"i","sandbox_url":"u","file_systems":[{"file_system_id":"fs","mount_path":"/m"},{"file_system_id":"fs2","mount_path":"/n"}]})"},
      {with_base(
           R"(,"image":null,"timeout_secs":null,"entrypoint":null,"network":null,"error_details":null,"created_at":null,"exposed_ports":null)"),
       kMinimalOut},
      {with_base(R"(,"network":[false,["a"]])"),
       R"({"sandbox_id":"sb-1","namespace":"ns","status":"running","resources":{"cpus":2.0,"memory_mb":512,"ephemeral_disk_mb":0},"network":{"allow_internet_access":false,"allow_out":["a"],"deny_out":[]},"allow_unauthenticated_access":false,"file_systems":[]})"},
      // one field under two keys
      {with_base(R"(,"sandbox_id":"x")"),
       "error: duplicate field `sandbox_id` at line 1 column 100"},
      {R"({"sandbox_id":"x","id":"y"})", "error: duplicate field `sandbox_id` at line 1 column 22"},
      // required members, first missing in declaration order
      {R"({"id":"a","namespace":"ns","status":"s"})",
       "error: missing field `resources` at line 1 column 40"},
      {R"({"namespace":"ns"})", "error: missing field `sandbox_id` at line 1 column 18"},
      {R"({"id":"a","namespace":"ns","status":"s","resources":null})",
       "error: invalid type: null, expected struct ContainerResourcesInfo at line 1 column 56"},
      {R"({"id":"a","namespace":"ns","status":"s","resources":{"cpus":1}})",
       "error: missing field `memory_mb` at line 1 column 62"},
      {R"({"id":"a","namespace":"ns","status":"s","resources":{"cpus":"1","memory_mb":1}})",
       "error: invalid type: string \"1\", expected f64 at line 1 column 63"},
      {R"({"id":"a","namespace":"ns","status":null,"resources":{"cpus":1,"memory_mb":1}})",
       "error: invalid type: null, expected a string at line 1 column 40"},
      {with_base(R"(,"network":{"allow_internet_access":null})"),
       "error: invalid type: null, expected a boolean at line 1 column 127"},
      {with_base(R"(,"network":"open")"),
       "error: invalid type: string \"open\", expected struct NetworkConfig at line 1 column 104"},
      {with_base(R"(,"file_systems":null)"),
       "error: invalid type: null, expected a sequence at line 1 column 107"},
      {with_base(R"(,"file_systems":[{"file_system_id":"fs"}])"),
       "error: missing field `mount_path` at line 1 column 127"},
      {with_base(R"(,"file_systems":[["fs"]])"),
       "error: invalid length 1, expected struct FileSystemMount with 2 elements at line 1 column "
       "110"},
      {with_base(R"(,"exposed_ports":[80,70000])"),
       "error: invalid value: integer `70000`, expected u16 at line 1 column 113"},
      {with_base(R"(,"exposed_ports":[-1])"),
       "error: invalid value: integer `-1`, expected u16 at line 1 column 107"},
      {with_base(R"(,"exposed_ports":[8.0])"),
       "error: invalid type: floating point `8.0`, expected u16 at line 1 column 108"},
      {with_base(R"(,"timeout_secs":30.5)"),
       "error: invalid type: floating point `30.5`, expected i64 at line 1 column 107"},
      {with_base(R"(,"timeout_secs":9223372036854775808)"),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 122"},
      {with_base(R"(,"allow_unauthenticated_access":null)"),
       "error: invalid type: null, expected a boolean at line 1 column 123"},
      {R"(["a","ns","s",null])",
       "error: invalid length 4, expected struct SandboxInfo with 20 elements at line 1 column 19"},
      {R"("sb-1")",
       "error: invalid type: string \"sb-1\", expected struct SandboxInfo at line 1 column 6"},
      {with_base("") + " {}", "error: trailing characters at line 1 column 90"},
      {with_base("") + "\n \t", kMinimalOut},
      {R"({"id":"a",)", "error: EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(decode_sandbox_info_value(c.text)), c.expected) << c.text;
}

// Unlike decode_sandbox_info_value, this reader stops after the first complete value, so trailing
// text is accepted, and it puts the path of the failing value in front of the message.
TEST(SandboxInfoRecord, PathTrackingReading) {
  // Paths name object members by key and array elements by index from 0. A missing member is
  // charged to the object that lacks it, so an absent memory_mb gives resources:, and at the top
  // level, where the path is empty, the prefix is dropped. In the array form resources is [4],
  // while its own members keep their names.
  const std::vector<Case> cases = {
      {with_base("") + " trailing text", kMinimalOut},
      {R"({"id":5})", "error: id: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","namespace":"ns","status":"s","resources":{"cpus":true}})",
       "error: resources.cpus: invalid type: boolean `true`, expected f64 at line 1 column 64"},
      {R"({"id":"a","namespace":"ns","status":"s","resources":{"cpus":1}})",
       "error: resources: missing field `memory_mb` at line 1 column 62"},
      {with_base(
           R"(,"file_systems":[{"file_system_id":"a","mount_path":"/a"},{"file_system_id":"b","mount_path":7}])"),
       "error: file_systems[1].mount_path: invalid type: integer `7`, expected a string at line 1 "
       "column 181"},
      {with_base(R"(,"exposed_ports":[1,2,65536])"),
       "error: exposed_ports[2]: invalid value: integer `65536`, expected u16 at line 1 column "
       "114"},
      {R"(["a","ns","s",null,{"cpus":1,"memory_mb":-1.5}])",
       "error: [4].memory_mb: invalid type: floating point `-1.5`, expected i64 at line 1 column "
       "45"},
      {R"({"namespace":"ns"})", "error: missing field `sandbox_id` at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_sandbox_info(c.text)), c.expected) << c.text;
}

TEST(SandboxInfoRecord, ParsedValueAndKeyMatcher) {
  auto ok = decode_sandbox_info_value(nlohmann::json::parse(with_base("")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sandbox_id, "sb-1");
  EXPECT_EQ(ok->resources.cpus, 2.0);
  // A parsed value carries no text positions, so the message ends without line and column. The id
  // key satisfies sandbox_id, which makes namespace the first missing member in declaration order.
  auto bad = decode_sandbox_info_value(nlohmann::json::parse(R"({"id":"a"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `namespace`");

  // Both spellings map to one field, which is why the reader reports id next to sandbox_id as a
  // duplicate. Matching is exact in case and underscores.
  EXPECT_EQ(match_sandbox_info_key("id"), SandboxInfoField::SandboxId);
  EXPECT_EQ(match_sandbox_info_key("sandbox_id"), SandboxInfoField::SandboxId);
  EXPECT_EQ(match_sandbox_info_key("file_systems"), SandboxInfoField::FileSystems);
  EXPECT_EQ(match_sandbox_info_key("allow_unauthenticated_access"),
            SandboxInfoField::AllowUnauthenticatedAccess);
  EXPECT_EQ(match_sandbox_info_key("Status"), SandboxInfoField::Ignore);
  EXPECT_EQ(match_sandbox_info_key("sandboxId"), SandboxInfoField::Ignore);
  // The explicit length 3 keeps the NUL inside the view. A comparison that stopped at the NUL
  // would see id and match.
  EXPECT_EQ(match_sandbox_info_key(std::string_view("id\0", 3)), SandboxInfoField::Ignore);
}

TEST(CopiedSandboxRecord, Reading) {
  // The array form holds sandbox_id, status, reason and termination_reason in this order. The last
  // two may be absent or null, so two elements are enough, one gives invalid length 1, and a fifth
  // is refused where it starts, at column 21. An object in place of the list is reported at column
  // 0, because the error is raised before its brace is consumed.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {R"([{"id":"a","status":"running"}])", R"([{"sandbox_id":"a","status":"running"}])"},
      {R"([{"status":"s","sandbox_id":"a","reason":null,"termination_reason":"t","x":[1]}])",
       R"([{"sandbox_id":"a","status":"s","termination_reason":"t"}])"},
      {R"([["a","running"],["b","s","r"],["c","s",null,"t"]])",
       R"([{"sandbox_id":"a","status":"running"},{"sandbox_id":"b","status":"s","reason":"r"},{"sandbox_id":"c","status":"s","termination_reason":"t"}])"},
      {R"([{"sandbox_id":"a","id":"b","status":"s"}])",
       "error: duplicate field `sandbox_id` at line 1 column 23"},
      {R"([{"id":"a","status":null}])",
       "error: invalid type: null, expected a string at line 1 column 24"},
      {R"([{"status":"s"}])", "error: missing field `sandbox_id` at line 1 column 15"},
      {R"([{}])", "error: missing field `sandbox_id` at line 1 column 3"},
      {R"([["a"]])",
       "error: invalid length 1, expected struct CopiedSandbox with 4 elements at line 1 column 6"},
      {R"([["a","s",null,null,"x"]])", "error: trailing characters at line 1 column 21"},
      {R"({"sandboxes":[]})", "error: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([1])",
       "error: invalid type: integer `1`, expected struct CopiedSandbox at line 1 column 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(decode_copied_sandbox(c.text)), c.expected) << c.text;
  auto from_value = decode_copied_sandbox(nlohmann::json::parse(R"([{"id":"a","status":"s"}])"));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->at(0).sandbox_id, "a");
}

// A stand-in for the list element records that other modules declare.
struct KeyItem {
  std::string id;
  std::string name;
};
// The type_identity parameter is an empty tag, so no KeyItem has to exist for the call. Since
// KeyItem is its template argument, argument-dependent lookup can find this overload even inside
// the unnamed namespace.
const qm::support::JsonRecord<KeyItem>& json_record(std::type_identity<KeyItem>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const qm::support::JsonRecord<KeyItem> r{
      "KeyItem",
      {qm::support::json_field("id", &KeyItem::id),
       qm::support::json_field("name", &KeyItem::name)}};
  return r;
}

TEST(ListResponseRecord, ItemsWithPaths) {
  // Reads a bare array, yet error paths start with items, as if the array still sat in its
  // enclosing object. Columns count from the array's own bracket.
  auto items = [](std::string_view text) {
    auto r = decode_list_response_items<KeyItem>(text);
    if (!r) return "error: " + r.error().text();
    return qm::support::to_ordered_json(*r).dump();
  };
  EXPECT_EQ(items("[]"), "[]");
  EXPECT_EQ(items(R"([{"id":"k","name":"n","extra":1}])"), R"([{"id":"k","name":"n"}])");
  EXPECT_EQ(
      items(R"([{"id":"k","name":5}])"),
      "error: items[0].name: invalid type: integer `5`, expected a string at line 1 column 19");
  EXPECT_EQ(items(R"([{"id":"k"}])"), "error: items[0]: missing field `name` at line 1 column 11");
  EXPECT_EQ(items(R"({"id":"k"})"),
            "error: items: invalid type: map, expected a sequence at line 1 column 0");

  // Reads the enclosing object. Members such as next are skipped, and a missing or repeated items
  // carries no path. Columns now count from the outer brace: the wrong list in name opens at
  // column 28 and the error gives 27, the last character before it.
  auto whole = [](std::string_view text) {
    auto r = decode_list_response<KeyItem>(text);
    if (!r) return "error: " + r.error().text();
    return qm::support::to_ordered_json(*r).dump();
  };
  EXPECT_EQ(whole(R"({"next":null,"items":[{"id":"k","name":"n"}]})"),
            R"({"items":[{"id":"k","name":"n"}]})");
  EXPECT_EQ(whole(R"({"next":null})"), "error: missing field `items` at line 1 column 13");
  EXPECT_EQ(whole(R"({"items":[],"items":[]})"),
            "error: duplicate field `items` at line 1 column 19");
  EXPECT_EQ(whole(R"({"items":[{"id":"k","name":[]}]})"),
            "error: items[0].name: invalid type: sequence, expected a string at line 1 column 27");
}

constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Keeps the object open for extra members, like with_base. logAttributes is a string that happens
// to contain JSON, so its backslashes stay and the decoder must return the text unparsed. The open
// record is 152 characters long and the rows put a bracket in front, so the comma of extra is at
// column 154 and a level of 128 ends at 165.
std::string log_record(const std::string& extra) {
  return std::string(R"({"timestamp":1700000000000,"uuid":")") + kUuid +
         R"(","namespace":"ns","application":"app","body":"hello","logAttributes":"{\"k\":1}")" +
         extra + "}";
}

// The absent resourceAttributes, allocations and functionRuns appear as empty lists, while the
// absent sandboxId, level and retention are left out.
constexpr const char* kLogOut =
    R"({"timestamp":1700000000000,"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","namespace":"ns","application":"app","resourceAttributes":[],"body":"hello","logAttributes":"{\"k\":1}","allocations":[],"functionRuns":[]})";

// UUID errors are raised once the whole string is read, so the column is that of the closing
// quote: the string containing g starts at column 24 and takes 38 characters, giving 61. Within
// the message groups count from 0 and characters from 1, so the fifth group is group 4 and the g
// in 67e5504g is at 8.
TEST(SandboxLogSignalRecord, Reading) {
  // The key here is sandboxId, so sandbox_id is skipped as unknown. resourceAttributes is a list
  // of two-element pairs, not a map, which lets the key a occur twice. level and retention are
  // signed 8-bit numbers: -128 and 127 pass, 128 and -129 fail. The array form may end after
  // logAttributes, its eighth element, but not after the fourth.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {"[" + log_record("") + "]", std::string("[") + kLogOut + "]"},
      {"[" + log_record(R"(,"sandbox_id":"x","other":{"a":[1]},"level":null,"retention":null)") +
           "]",
       std::string("[") + kLogOut + "]"},
      {"[" +
           log_record(
               R"(,"sandboxId":"sb","resourceAttributes":[["a","1"],["a","2"]],"allocations":["x"],"functionRuns":["f"],"level":-128,"retention":127)") +
           "]",
       R"([{"timestamp":1700000000000,"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","namespace":"ns","application":"app","sandboxId":"sb","resourceAttributes":[["a","1"],["a","2"]],"body":"hello","logAttributes":"{\"k\":1}","allocations":["x"],"functionRuns":["f"],"level":-128,"retention":127}])"},
      {std::string(R"([[5,"{67E55044-10B1-426F-9247-BB680E5FE0C8}","ns","app",null,[],"b","l"]])"),
       R"([{"timestamp":5,"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","namespace":"ns","application":"app","resourceAttributes":[],"body":"b","logAttributes":"l","allocations":[],"functionRuns":[]}])"},
      {std::string(R"([[5,"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","ns","app"]])"),
       "error: invalid length 4, expected struct SandboxLogSignal with 12 elements at line 1 "
       "column 63"},
      {R"([{"body":"b"}])", "error: missing field `timestamp` at line 1 column 13"},
      {"[" + log_record(R"(,"logAttributes":{})") + "]",
       "error: duplicate field `logAttributes` at line 1 column 169"},
      {R"([{"logAttributes":{"k":1}}])",
       "error: invalid type: map, expected a string at line 1 column 18"},
      {"[" + log_record(R"(,"resourceAttributes":{"a":"b"})") + "]",
       "error: invalid type: map, expected a sequence at line 1 column 175"},
      {"[" + log_record(R"(,"resourceAttributes":[["a"]])") + "]",
       "error: invalid length 1, expected a tuple of size 2 at line 1 column 181"},
      {"[" + log_record(R"(,"resourceAttributes":[["a","b","c"]])") + "]",
       "error: trailing characters at line 1 column 186"},
      {"[" + log_record(R"(,"resourceAttributes":["a"])") + "]",
       "error: invalid type: string \"a\", expected a tuple of size 2 at line 1 column 179"},
      {"[" + log_record(R"(,"level":128)") + "]",
       "error: invalid value: integer `128`, expected i8 at line 1 column 165"},
      {"[" + log_record(R"(,"retention":-129)") + "]",
       "error: invalid value: integer `-129`, expected i8 at line 1 column 170"},
      {R"([{"timestamp":-1}])",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"([{"timestamp":1.5}])",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {R"([{"timestamp":1,"uuid":7}])",
       "error: invalid type: integer `7`, expected a formatted UUID string at line 1 column 24"},
      {R"([{"timestamp":1,"uuid":"67e55044"}])",
       "error: UUID parsing failed: invalid length: expected length 32 for simple format, found 8 "
       "at line 1 column 33"},
      {R"([{"timestamp":1,"uuid":"67e55044-10b1-426f-9247"}])",
       "error: UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 48"},
      {R"([{"timestamp":1,"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c"}])",
       "error: UUID parsing failed: invalid group length in group 4: expected 12, found 11 at "
       "line 1 column 60"},
      {R"([{"timestamp":1,"uuid":"67e5504g-10b1-426f-9247-bb680e5fe0c8"}])",
       "error: UUID parsing failed: invalid character: expected an optional prefix of "
       "`urn:uuid:` followed by [0-9a-fA-F-], found `g` at 8 at line 1 column 61"},
      {R"([5])",
       "error: invalid type: integer `5`, expected struct SandboxLogSignal at line 1 column 2"},
      {R"({})", "error: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(decode_sandbox_log_signal(c.text)), c.expected) << c.text;
}

TEST(SandboxLogSignalRecord, UuidForms) {
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto u = qm::support::parse_uuid(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), kUuid);
  }
  // Near misses of the accepted forms. Braces need a matching pair with the hyphenated form
  // inside, and neither a trailing hyphen nor underscores as separators are tolerated.
  for (const char* text :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c8}", "{67e5504410b1426f9247bb680e5fe0c8}",
        "67e55044-10b1-426f-9247-bb680e5fe0c8-", "67e55044_10b1_426f_9247_bb680e5fe0c8"}) {
    EXPECT_FALSE(qm::support::parse_uuid(text)) << text;
  }
}

}  // namespace
