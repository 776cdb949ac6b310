/*
 * Feeds hand-written JSON to the storage record decoders and checks either the decoded values or
 * the error text. The operation log tests share one fixture and go through `decode_operation_log`,
 * and its encoder is checked against an exact string. The other tests call the generic decoders
 * directly. Together they pin which members may be absent, that records can also arrive as
 * positional arrays, and how an error names the element it came from.
 */
#include "sdk/artifact_storage/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/client.hpp"

namespace qm::sdk {
namespace {

using ::testing::HasSubstr;

// Builds one operation, leaving out `network`, `parent_op_id`, `related_repo`, `status` and the
// ref's `old`, so decoding it also exercises absent optionals. The argument is pasted in just
// before the closing brace, so it must be empty or begin with a comma.
std::string op_json(std::string_view extra_or_replace = "") {
  std::string base =
      R"({"op_id":"op-1","repo":"r","actor":"a","at_secs":17,"kind":"push","result":"ok",)"
      R"("refs":[{"name":"refs/heads/main","new":"ab"}],"pack_ids":["p1"],"old_pack_ids":[],)"
      R"("old_pack_count":0,"object_count":3,"pack_bytes":99)";
  return base + std::string(extra_or_replace) + "}";
}

// Returns "ok" when decoding succeeds, so an error case that unexpectedly decodes fails its
// substring match instead of reading an error that isn't there.
std::string error_text(std::string_view body) {
  auto r = decode_operation_log(body);
  return r ? std::string("ok") : r.error().text();
}

// The unknown members `future` and `shiny` and the text after the closing brace are tolerated on
// input and dropped on output. Absent optionals come back as explicit nulls, in the fixed member
// order of the expected string.
TEST(ArtifactStorageRecords, OperationLogRoundTrip) {
  auto body = R"({"repo":"r","future":1,"operations":[)" + op_json(R"(,"shiny":{"x":[1]})") +
              "]} trailing text";
  auto log = decode_operation_log(body);
  ASSERT_TRUE(log.has_value()) << log.error().text();
  ASSERT_EQ(log->operations.size(), 1u);
  EXPECT_FALSE(log->operations[0].network.has_value());
  EXPECT_FALSE(log->operations[0].refs[0].old.has_value());
  EXPECT_EQ(encode_operation_log(*log).dump(),
            R"({"repo":"r","operations":[{"op_id":"op-1","repo":"r","network":null,)"
            R"("parent_op_id":null,"actor":"a","at_secs":17,"kind":"push","result":"ok",)"
            R"("refs":[{"name":"refs/heads/main","old":null,"new":"ab"}],"pack_ids":["p1"],)"
            R"("old_pack_ids":[],"related_repo":null,"status":null,"old_pack_count":0,)"
            R"("object_count":3,"pack_bytes":99}]})");
}

TEST(ArtifactStorageRecords, OperationLogErrors) {
  struct Case {
    std::string body;
    std::string expected;
  };
  auto op = [](std::string_view text) {
    return R"({"repo":"r","operations":[)" + std::string(text) + "]}";
  };
  // Values are checked as they are read, before absent members are looked for: the body holding
  // just `object_count` reports the range error, not a missing `op_id`. 4294967296 is 2^32, one
  // more than a u32 can hold. The `actor` case also lacks `kind` and `refs`, yet `actor` is the
  // one named.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {R"({"repo":"r"})", "missing field `operations`"},
      {R"({"repo":"r","repo":"s","operations":[]})", "duplicate field `repo`"},
      {op(R"({"op_id":"x","repo":"r","at_secs":1,"result":"ok"})"), "missing field `actor`"},
      {op(R"({"op_id":"x","repo":"r","actor":"a","result":"ok"})"), "missing field `at_secs`"},
      {op(R"({"op_id":"x","repo":"r","actor":"a","at_secs":1,"kind":"k","result":"ok"})"),
       "missing field `refs`"},
      {op(R"({"op_id":"x","repo":"r","actor":"a","at_secs":-5})"),
       "operations[0].at_secs: invalid value: integer `-5`, expected u64"},
      {op(R"({"op_id":"x","repo":"r","actor":"a","at_secs":1.5e9})"),
       "operations[0].at_secs: invalid type: floating point `1500000000.0`, expected u64"},
      {op(R"({"object_count":4294967296})"),
       "operations[0].object_count: invalid value: integer `4294967296`, expected u32"},
      {op(R"({"network":{}})"), "operations[0].network: invalid type: map, expected a string"},
      {op(R"({"op_id":"x","repo":"r","actor":"a","at_secs":1,"kind":"k","result":"ok","refs":[{"name":"a"},{"old":"b"}]})"),
       "operations[0].refs[1]: missing field `name`"},
      {op(R"(["x","r"])"), "invalid length 2, expected struct Operation with 16 elements"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_text(c.body), HasSubstr(c.expected)) << c.body;
}

// An empty `scopes` list is valid but an absent one is an error. The unknown `ttl` is ignored. In
// array form the values are matched by position, so five of six is a length error rather than a
// missing field.
TEST(ArtifactStorageRecords, CredentialForms) {
  auto ok = decode_json_response<GitCredential>(
      R"({"token":"t","tokenType":"git","expiresAt":"e","gitUsername":"u","repoPattern":"*","scopes":[],"ttl":60})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->scopes.empty());
  auto array = decode_json_response<GitCredential>(R"(["t","git","e","u","r",["a"]])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->repoPattern, "r");
  auto short_array = decode_json_response<GitCredential>(R"(["t","git","e","u","r"])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_THAT(short_array.error().text(),
              HasSubstr("invalid length 5, expected struct GitCredential with 6 elements"));
  auto no_scopes = decode_json_response<GitCredential>(
      R"({"token":"t","tokenType":"git","expiresAt":"e","gitUsername":"u","repoPattern":"*"})");
  ASSERT_FALSE(no_scopes.has_value());
  EXPECT_THAT(no_scopes.error().text(), HasSubstr("missing field `scopes`"));
}

// The first branch is complete, so the index in the error shows which entry failed, counting from
// zero.
TEST(ArtifactStorageRecords, BranchEntryWithoutRefNameNamesItsPath) {
  auto r = decode_json_response<ListBranchesResponse>(
      R"({"repo":"r","branches":[{"name":"main","ref_name":"refs/heads/main","oid":"a"},{"name":"x","oid":"b"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("branches[1]: missing field `ref_name`"));
}

// The object form is refused because it names five members where the array carries six values. For
// a commit, `parent` may be absent but `created` may not.
TEST(ArtifactStorageRecords, PushReplies) {
  auto session = support::decode_json<IngestSessionWire>(R"(["s",64,256,1024,0,1024])");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->cdc_max_bytes, 1024u);
  EXPECT_FALSE(
      support::decode_json<IngestSessionWire>(
          R"({"session_id":"s","cdc_min_bytes":1,"cdc_avg_bytes":1,"cdc_max_bytes":1,"max_hashes_per_query":1})")
          .has_value());
  // This decoder rejects text after the value, unlike `decode_operation_log`, which accepts it.
  EXPECT_FALSE(
      support::decode_json<IngestSessionWire>(R"(["s",64,256,1024,0,1024] x)").has_value());
  auto commit = support::decode_json<CommitByReferenceResponse>(
      R"({"commit":"c","tree":"t","ref_name":"r","created":true})");
  ASSERT_TRUE(commit.has_value());
  EXPECT_FALSE(commit->parent.has_value());
  EXPECT_FALSE(
      support::decode_json<CommitByReferenceResponse>(R"({"commit":"c","tree":"t","ref_name":"r"})")
          .has_value());
}

}  // namespace
}  // namespace qm::sdk
