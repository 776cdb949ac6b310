/*
 * Checks how parse_fast_clone_manifest reads a JSON manifest: the shapes it accepts, the defaults
 * it fills in, and the message and position of a refusal. Inputs are literal texts or come from
 * doc, which wraps a small valid document around the part under test. The error table compares
 * whole messages, so a change of wording in the parser shows up here.
 */
#include <gtest/gtest.h>

#include "sdk/artifact_storage/fast_clone.hpp"

namespace qm::sdk {
namespace {

// A pack object without source or requires_fix_thin. Tests drop its closing brace with substr and
// append further members, so the text must keep ending in that brace.
const std::string kPack =
    R"({"pack_id":"P","pack_hash":"H","pack_bytes":1,"idx_bytes":2,"object_count":3,"pack_path":"p","idx_path":"i"})";

// Both extra and version are pasted in as raw JSON. Extra must start with a comma because it
// follows large_blobs, and a version passed with its own quotes yields a string instead of a
// number.
std::string doc(const std::string& extra, const std::string& packs = "[]",
                const std::string& version = "1") {
  return R"({"version":)" + version + R"(,"repo":"r","refs":[],"packs":)" + packs +
         R"(,"large_blobs":[])" + extra + "}";
}

TEST(FastCloneManifest, ReadsTheSmallestDocument) {
  auto m = parse_fast_clone_manifest(" \n" + doc("") + "\r\n\t");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->source, ManifestSource::Verbatim);
  EXPECT_FALSE(m->head);
  EXPECT_TRUE(m->refs.empty());
}

TEST(FastCloneManifest, ReadsEveryField) {
  // Covers the alternative spellings together: source as an object with a null value, a ref as an
  // object and as a two-element array, and unknown keys with nested values, which are skipped. The
  // two large numbers are the top of the 64-bit and 32-bit unsigned ranges.
  auto text = R"({"version":1,"source":{"mixed":null},"repo":"r","head":"refs/heads/dev",
    "refs":[{"name":"refs/heads/dev","oid":"a","extra":{"x":[1,{}]}},["refs/tags/t","b"]],
    "packs":[{"pack_id":"P","pack_hash":"H","source":"optimized","requires_fix_thin":true,
      "pack_bytes":18446744073709551615,"idx_bytes":2,"object_count":4294967295,
      "pack_path":"p","idx_path":"i"}],
    "large_blobs":[["O",5,"b"]],"unknown":null})";
  auto m = parse_fast_clone_manifest(text);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->source, ManifestSource::Mixed);
  EXPECT_EQ(m->head, "refs/heads/dev");
  ASSERT_EQ(m->refs.size(), 2u);
  EXPECT_EQ(m->refs[1].name, "refs/tags/t");
  EXPECT_EQ(m->packs[0].source, PackSource::Optimized);
  EXPECT_TRUE(m->packs[0].requires_fix_thin);
  // This value has no exact double, so equality holds only if the number is never routed through
  // floating point.
  EXPECT_EQ(m->packs[0].pack_bytes, 18446744073709551615ull);
  EXPECT_EQ(m->packs[0].object_count, 4294967295u);
  EXPECT_EQ(m->large_blobs[0].bytes, 5u);
  // The array form of the whole document; head must be given, null for none.
  auto arr = parse_fast_clone_manifest(R"([2,"empty","r",null,[],[],[]])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->version, 2u);
  EXPECT_EQ(arr->source, ManifestSource::Empty);
}

TEST(FastCloneManifest, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // With version and repo both missing, the earlier one, version, is named. A second object_count
  // is refused as a duplicate even though its value 1.0 is also of the wrong type. For the array
  // form the reported length is where reading stopped: [1] gives 2, because source at index 1 can
  // be defaulted while repo at index 2 cannot. Brackets under the unknown key x show that skipped
  // values count towards the depth limit too.
  std::vector<Case> cases = {
      {R"({"repo":"r","refs":[],"packs":[],"large_blobs":[]})", "missing field `version`"},
      {R"({"refs":[],"packs":[],"large_blobs":[]})", "missing field `version`"},
      {R"({"version":1,"packs":[],"large_blobs":[]})", "missing field `repo`"},
      {R"({"version":1,"repo":"r","packs":[],"large_blobs":[]})", "missing field `refs`"},
      {R"({"version":1,"repo":"r","refs":[],"large_blobs":[]})", "missing field `packs`"},
      {R"({"version":1,"repo":"r","refs":[],"packs":[]})", "missing field `large_blobs`"},
      {doc(R"(,"source":null)"), "expected value"},
      {doc(R"(,"source":"other")"),
       "unknown variant `other`, expected one of `empty`, `verbatim`, `optimized`, `mixed`"},
      {doc("", "[" + kPack.substr(0, kPack.size() - 1) + R"(,"source":"mixed"}])"),
       "unknown variant `mixed`, expected `verbatim` or `optimized`"},
      {doc("", "[" + kPack.substr(0, kPack.size() - 1) + R"(,"requires_fix_thin":"true"}])"),
       "invalid type: string \"true\", expected a boolean"},
      {doc("", R"([{"pack_bytes":1,"idx_bytes":2,"object_count":3,"pack_hash":"H"}])"),
       "missing field `pack_id`"},
      {doc("",
           R"([{"pack_id":"P","pack_hash":"H","pack_bytes":1,"idx_bytes":2,"object_count":3}])"),
       "missing field `pack_path`"},
      {doc("", "[" + kPack.substr(0, kPack.size() - 1) + R"(,"object_count":1.0}])"),
       "duplicate field `object_count`"},
      {doc("",
           R"([{"pack_id":"P","pack_hash":"H","pack_bytes":1,"idx_bytes":2,"object_count":1.0}])"),
       "invalid type: floating point `1.0`, expected u32"},
      {doc("", "[]", "-1"), "invalid value: integer `-1`, expected u32"},
      {doc("", "[]", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {doc("", "[]", "\"1\""), "invalid type: string \"1\", expected u32"},
      {doc(R"(,"repo":"again")"), "duplicate field `repo`"},
      {R"({"version":1,"repo":null,"refs":[],"packs":[],"large_blobs":[]})",
       "invalid type: null, expected a string"},
      {R"({"version":1,"repo":"r","refs":{},"packs":[],"large_blobs":[]})",
       "invalid type: map, expected a sequence"},
      {R"({"version":1,"repo":"r","refs":[1],"packs":[],"large_blobs":[]})",
       "invalid type: integer `1`, expected struct FastCloneRef"},
      {R"({"version":1,"repo":"r","refs":[["n"]],"packs":[],"large_blobs":[]})",
       "invalid length 1, expected struct FastCloneRef with 2 elements"},
      {R"({"version":1,"repo":"r","refs":[["n","o","x"]],"packs":[],"large_blobs":[]})",
       "trailing characters"},
      {R"([1,"verbatim","r"])",
       "invalid length 3, expected struct FastCloneManifest with 7 elements"},
      {R"([1])", "invalid length 2, expected struct FastCloneManifest with 7 elements"},
      {R"({"version":1,"repo":"r","refs":[],"packs":[],"large_blobs":[{"oid":"o"}]})",
       "missing field `bytes`"},
      {doc("") + " {}", "trailing characters"},
      {"  \n ", "EOF while parsing a value"},
      {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto m = parse_fast_clone_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.message) << c.text;
    EXPECT_GT(m.error().line, 0u) << c.text;
  }
}

TEST(FastCloneManifest, ErrorsNameLineAndColumn) {
  auto m = parse_fast_clone_manifest("{\n  \"version\": \"x\"\n}");
  ASSERT_FALSE(m);
  // Columns count from 1 and point at the last character of the bad value: the indent, key, colon
  // and space take 13 columns, and the quoted x ends at 16.
  EXPECT_EQ(m.error().text(), "invalid type: string \"x\", expected u32 at line 2 column 16");
}

}  // namespace
}  // namespace qm::sdk
