/*
 * Checks the JSON parser, the typed decoder built from declared records, and the exact wording and
 * position of their errors. Most tests turn a result into one string, either the dumped value or
 * "error: " and its text, so a table can hold successes and failures side by side. The decoding
 * tests run text through a record declaration and write the value back out, which exercises both
 * directions. Two further tests hand their inputs to a Python script and compare its verdicts one
 * by one.
 */
#include "support/json/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json_decode.hpp"
#include "unit/python_oracle.hpp"

namespace {

using qm::support::JsonError;
using qm::support::parse_json;
using qm::support::parse_ordered_json;
using qm::testing::hex;
using qm::testing::python_lines;

// The dump comes from nlohmann::json, which sorts object keys, so expected texts list members
// alphabetically whatever order the input had.
std::string outcome(const std::expected<nlohmann::json, JsonError>& r) {
  if (!r) return "error: " + r.error().text();
  return r->dump();
}

// Gives `depth` arrays inside one another; nested(2) is "[[]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct TextCase {
  std::string text;
  std::string expected;  // dump of the value, or "error: " and the error text
};

TEST(JsonParse, ValuesAndSyntaxErrors) {
  const std::vector<TextCase> cases = {
      {R"( {"b": [1, -2, 3.5, true, null], "a": "x\u00e9\n"} )",
       R"({"a":"xé\n","b":[1,-2,3.5,true,null]})"},
      {R"("\ud83d\ude00")", "\"😀\""},
      {R"("a\/b")", R"("a/b")"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"[1", "error: EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "error: EOF while parsing an object at line 1 column 6"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"1 2", "error: trailing characters at line 1 column 3"},
      {"{} x", "error: trailing characters at line 1 column 4"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"x", "error: expected value at line 1 column 1"},
      {"[1,\n  ]", "error: trailing comma at line 2 column 3"},
      {"\n\n  @", "error: expected value at line 3 column 3"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"nulL", "error: expected ident at line 1 column 4"},
      {"tru e", "error: expected ident at line 1 column 4"},
      {"\"a\tb\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "3"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {R"("\u12G4")", "error: invalid escape at line 1 column 6"},
      {R"("\udc00")", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "error: unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "error: lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
      {"\"\xc3\xa9\"", "\"é\""},
      {"01", "error: invalid number at line 1 column 2"},
      {"-", "error: EOF while parsing a value at line 1 column 1"},
      {"-a", "error: invalid number at line 1 column 2"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.e5", "error: invalid number at line 1 column 3"},
      {"1e", "error: EOF while parsing a value at line 1 column 2"},
      {"1e+x", "error: invalid number at line 1 column 4"},
      {"+1", "error: expected value at line 1 column 1"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"-1e400", "error: number out of range at line 1 column 6"},
      {"1e-400", "0.0"},
      {"{\"a\":1,\"a\":2}", "error: duplicate field `a` at line 1 column 10"},
      {nested(127), nested(127)},
      {nested(128), "error: recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_json(c.text)), c.expected) << c.text;
}

// Spelling and range together decide the kind. 18446744073709551615 is the largest 64-bit unsigned
// value, so one more becomes a float, as does one below the smallest signed value. A fraction or
// an exponent makes a float even of a whole number, and -0 is a float because an integer would
// lose its sign.
TEST(JsonParse, NumberKindsAreKeptApart) {
  struct Case {
    std::string text;
    nlohmann::json::value_t kind;
    std::string dump;
  };
  using V = nlohmann::json::value_t;
  const std::vector<Case> cases = {
      {"0", V::number_unsigned, "0"},
      {"18446744073709551615", V::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", V::number_float, "1.8446744073709552e+19"},
      {"-1", V::number_integer, "-1"},
      {"-9223372036854775808", V::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", V::number_float, "-9.223372036854776e+18"},
      {"-0", V::number_float, "-0.0"},
      {"1.0", V::number_float, "1.0"},
      {"1E2", V::number_float, "100.0"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    // The kind is checked apart from the dump, since a signed and an unsigned integer of equal
    // value print the same.
    EXPECT_EQ(v->type(), c.kind) << c.text;
    EXPECT_EQ(v->dump(), c.dump) << c.text;
  }
}

TEST(JsonParse, OrderedAndDuplicateOptions) {
  // Here "z" stays before "a", where parse_json would give them sorted.
  auto ordered = parse_ordered_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  // With duplicates allowed the later value replaces the earlier one instead of ending the parse.
  auto last = parse_json(R"({"a":1,"a":2})", {.allow_duplicate_keys = true});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dump(), R"({"a":2})");
  // The limit is itself refused: with max_depth 3 the third opening bracket fails, so two levels
  // fit.
  EXPECT_EQ(outcome(parse_json(nested(3), {.max_depth = 3})),
            "error: recursion limit exceeded at line 1 column 3");
}

// The reader must accept exactly what a strict independent parser accepts.
// What the values take is bounded by a multiple of the text's size: tiny containers are
// refused past it at any depth and in typed lists, long strings and the usual records are not.
TEST(JsonParse, ValuesTakeMemoryBoundedByTheTextsSize) {
  // With the base at zero, just the multiple of the text's size is left. Ten thousand "[]" items
  // make 30001 bytes of text, and 16 times that is 480016.
  const qm::support::JsonParseOptions bounded{.memory_factor = 16, .memory_base = 0};
  // Joins n copies of `item` into one array; "{}" twice gives "[{},{}]".
  const auto repeat = [](std::string_view item, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out.append(i ? "," : "").append(item);
    return out + "]";
  };
  for (std::string_view item : {R"({"a":{}})", "{}", "[]", R"({"a":[{"b":{}}]})"}) {
    const auto text = repeat(item, 10000);
    auto v = parse_json(text, bounded);
    // This must be an ASSERT, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(v.has_value()) << item;
    // Only the fixed beginning of the message is compared, so the test does not depend on the
    // figure for the limit.
    EXPECT_TRUE(v.error().message.starts_with("values would take more than ")) << item;
    EXPECT_TRUE(parse_json(text).has_value()) << item;  // within the default base
  }
  const std::string record =
      R"({"sandbox_id":"sb-0123456789abcdef","name":"web","status":"running",)"
      R"("image":"quillmarsh/ubuntu-minimal","resources":{"cpus":2,"memory_mb":4096,)"
      R"("disk_mb":10240},"created_at":"2025-01-01T00:00:00Z"})";
  // The texts run to many thousands of bytes, so a failure prints just the first 80.
  for (const auto& text : {repeat(record, 10000), repeat('"' + std::string(100, 'x') + '"', 1000)})
    EXPECT_TRUE(parse_json(text, bounded).has_value()) << text.substr(0, 80);

  // No options are passed, so the default limits apply here, and 400000 empty maps must be enough
  // to pass them. The elements are std::map rather than JSON values, so the typed decoder has to
  // count what they take as well.
  auto typed =
      qm::support::decode_json<std::vector<std::map<std::string, int>>>(repeat("{}", 400000));
  ASSERT_FALSE(typed.has_value());
  EXPECT_TRUE(typed.error().message.starts_with("values would take more than "));
}

TEST(JsonParse, AgreesWithPythonOnValidity) {
  const std::vector<std::string> texts = {"{}",
                                          "[]",
                                          "[1,]",
                                          "{\"a\":1,}",
                                          "[01]",
                                          "[-0]",
                                          "[1.]",
                                          "[.5]",
                                          "[1e5]",
                                          "[1E+5]",
                                          "[1e-5]",
                                          "[-]",
                                          "[--1]",
                                          "[0x10]",
                                          "[1 2]",
                                          "{\"a\" 1}",
                                          "{1:2}",
                                          "{\"a\":1 \"b\":2}",
                                          "\"\\ud800\"",
                                          "\"\\udc00\"",
                                          "\"\\ud83d\\ude00\"",
                                          "\"\\u00e9\"",
                                          "\"\\x\"",
                                          "\"a\tb\"",
                                          "\"a\\tb\"",
                                          "nul",
                                          "null",
                                          "tru",
                                          "true false",
                                          "NaN",
                                          "Infinity",
                                          "[-Infinity]",
                                          "1e400",
                                          " \t\r\n1 \t\r\n",
                                          "\"\\/\"",
                                          "{\"a\":[{\"b\":null}]}",
                                          "[\"\\u0000\"]",
                                          "\"\\U0041\"",
                                          "[1,,2]",
                                          "{,}",
                                          "[,]",
                                          "{\"a\":}",
                                          "\"\\u004\"",
                                          "-1.5e-3",
                                          "1.5E",
                                          "'a'",
                                          "[true,]"};
  // Python's json module is laxer than this parser by default, and the hooks close the gaps.
  // parse_constant refuses NaN and the infinities, parse_float refuses a number such as 1e400 that
  // overflows to infinity, and the pairs hook refuses repeated keys. Encoding the result as UTF-8
  // raises on a lone surrogate, which json.loads lets through.
  const std::string script =
      "import json,sys,math\n"
      "def bad(x): raise ValueError(x)\n"
      "def flt(s):\n"
      "  v=float(s)\n"
      "  if math.isinf(v): raise ValueError(s)\n"
      "  return v\n"
      "def pairs(p):\n"
      "  keys=[k for k,_ in p]\n"
      "  if len(set(keys))!=len(keys): raise ValueError('dup')\n"
      "  return dict(p)\n"
      "for t in json.load(open(sys.argv[1])):\n"
      "  try:\n"
      "    v=json.loads(t,parse_constant=bad,parse_float=flt,object_pairs_hook=pairs)\n"
      "    json.dumps(v,ensure_ascii=False).encode('utf-8')\n"
      "    print('ok')\n"
      "  except Exception:\n"
      "    print('err')\n";
  const auto verdicts = python_lines("json_validity", script, nlohmann::json(texts));
  // The script prints one line a text. If it stops early, this ends the test before verdicts[i]
  // can be read out of range.
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ours = parse_json(texts[i]);
    EXPECT_EQ(ours ? "ok" : "err", verdicts[i])
        << texts[i] << (ours ? "" : " -> " + ours.error().text());
  }
}

TEST(JsonFound, FloatWordingAndValueDescriptions) {
  using qm::support::format_json_float;
  // Values from 1e-5 to 1e15 in the table are written out in full, with ".0" kept on whole
  // numbers, while 1e16 and 1e-7 take an exponent. The exponent has no plus sign, unlike
  // nlohmann's dump, which gives 1.8446744073709552e+19 for the last unsigned value plus one.
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {123.456e-10, "1.23456e-8"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {12345.678, "12345.678"},
  };
  for (const auto& [v, text] : floats) EXPECT_EQ(format_json_float(v), text) << text;
  namespace found = qm::support::json_found;
  // These descriptions fill the "invalid type: ..., expected ..." errors of the decoder. The
  // string is escaped again as JSON, so a newline in the input cannot break the message into two
  // lines.
  EXPECT_EQ(found::string("a\"b\\c\n"), R"(string "a\"b\\c\n")");
  EXPECT_EQ(found::integer(std::int64_t{-3}), "integer `-3`");
  EXPECT_EQ(found::boolean(false), "boolean `false`");
  EXPECT_EQ(found::floating(2.0), "floating point `2.0`");
}

// ---- declarative records ----

enum class Color { Red, DarkBlue, Green };
// With two variants the error for an unknown name reads "expected `up` or `down`"; the three of
// Color give "expected one of" and a list.
enum class Pair2 { Up, Down };

// Neither member is declared as defaulted, so the initialiser of `port` does not make it optional:
// {"id":"a"} fails for the missing port.
struct Inner {
  std::string id;
  std::uint16_t port = 0;
};

// Holds one member for each shape the decoder is tested on. `name` and `count` must be present. An
// std::optional member may be missing or null without being marked as defaulted, and an empty one
// is left out when the value is written back.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::int64_t count = 0;
  // A default other than zero shows that a missing key keeps the member's own initialiser rather
  // than a zero value.
  std::uint32_t limit = 7;
  double ratio = 0;
  bool flag = false;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  // The narrow value type puts the range at -128 to 127, so 128 is refused. A repeated key in the
  // map is refused too.
  std::map<std::string, std::int8_t> levels;
  Color color = Color::Red;
  std::optional<Pair2> dir;
  // Takes JSON of any shape as it stands, though a repeated key inside it is still an error.
  std::optional<nlohmann::json> extra;
  // Each pair is read from an array of exactly two strings. Being a vector, it may hold the same
  // first string twice, as in [["a","b"],["a","c"]].
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Unlike the other records, this one takes the object form alone and refuses keys it does not
// know; its json_record sets that.
struct Strict {
  std::string a;
  std::uint64_t b = 0;
};

using qm::support::json_field;

// The decoder picks the overload by the empty type_identity tag, so no Color value is needed to
// look up its names. The object is a local static, which keeps the returned reference valid after
// the call.
const qm::support::JsonEnum<Color>& json_enum(std::type_identity<Color>) {
  // Names pair with enumerators by position, "dark_blue" with DarkBlue at index 1. Reordering
  // either list alone would change the meaning of the input without a compile error.
  static const qm::support::JsonEnum<Color> e{{"red", "dark_blue", "green"}};
  return e;
}
const qm::support::JsonEnum<Pair2>& json_enum(std::type_identity<Pair2>) {
  static const qm::support::JsonEnum<Pair2> e{{"up", "down"}};
  return e;
}

const qm::support::JsonRecord<Inner>& json_record(std::type_identity<Inner>) {
  // Both "id" and "inner_id" fill the same member, so giving both is a duplicate, reported under
  // `id`. Writing uses `id`.
  static const qm::support::JsonRecord<Inner> r{
      "Inner", {json_field("id", &Inner::id).alias("inner_id"), json_field("port", &Inner::port)}};
  return r;
}

// The order of the fields matters in three ways: it sets which missing field is reported first,
// which array element fills which member, and the order of the output. Moving an entry therefore
// changes the expected texts below, as does adding one, since the array errors state 13 elements.
const qm::support::JsonRecord<Sample>& json_record(std::type_identity<Sample>) {
  static const qm::support::JsonRecord<Sample> r{
      "Sample",
      {
          json_field("name", &Sample::name),
          json_field("note", &Sample::note),
          json_field("count", &Sample::count),
          json_field("limit", &Sample::limit).defaulted(),
          json_field("ratio", &Sample::ratio).defaulted(),
          json_field("flag", &Sample::flag).defaulted(),
          json_field("inner", &Sample::inner),
          json_field("items", &Sample::items).defaulted(),
          json_field("levels", &Sample::levels).defaulted(),
          json_field("color", &Sample::color).defaulted(),
          json_field("dir", &Sample::dir),
          json_field("extra", &Sample::extra),
          json_field("pairs", &Sample::pairs).defaulted(),
      }};
  return r;
}

const qm::support::JsonRecord<Strict>& json_record(std::type_identity<Strict>) {
  // The two flags set this record apart from the others: an unknown key is an error and the array
  // form is not accepted.
  static const qm::support::JsonRecord<Strict> r{
      "Strict", {json_field("a", &Strict::a), json_field("b", &Strict::b)}, true, false};
  return r;
}

// Decodes and then writes the value back through the same record declaration. The ordered form
// keeps fields in declaration order, so aliases, defaults and the array form all show up as one
// normal spelling.
template <typename T>
std::string decoded(std::string_view text) {
  auto r = qm::support::decode_json<T>(text);
  if (!r) return "error: " + r.error().text();
  return qm::support::to_ordered_json(*r).dump();
}

// Does the same through decode_json_path, whose error text starts with the path to the failing
// value where there is one.
template <typename T>
std::string decoded_path(std::string_view text) {
  auto r = qm::support::decode_json_path<T>(text);
  if (!r) return "error: " + r.error().text();
  return qm::support::to_ordered_json(*r).dump();
}

// This is the tail of an expected object, closing brace included, so a case puts the opening brace
// and the leading members before it. It fits cases where `inner`, `dir` and `extra` are empty,
// because those would otherwise appear among these members.
constexpr std::string_view kSampleDefaults =
    R"("limit":7,"ratio":0.0,"flag":false,"items":[],"levels":{},"color":"red","pairs":[]})";

TEST(JsonDecode, RecordObjectForm) {
  // An integer outside the range is an "invalid value", while a wrong kind is an "invalid type".
  // 9223372036854775808 is thus a bad value for i64, but 18446744073709551616 was already read as
  // a float and is a bad type. A scalar is reported after it has been read, an array or object
  // before its bracket: {"name":5} fails at column 9, {"name":["a"]} at column 8.
  const std::vector<TextCase> cases = {
      {R"({"name":"n","count":-3})",
       std::string(R"({"name":"n","count":-3,)") + std::string(kSampleDefaults)},
      {R"({"count":1,"unknown":{"deep":[1,{"x":null}]},"unknown":2,"name":"n","note":null})",
       std::string(R"({"name":"n","count":1,)") + std::string(kSampleDefaults)},
      {R"({"name":"n","count":1,"limit":4294967295,"ratio":2,"flag":true,"inner":{"inner_id":"i","port":65535},"items":[{"id":"a","port":1},["b",2]],"levels":{"x":-128,"y":127},"color":{"dark_blue":null},"dir":"down","extra":{"k":[1.5,"s"]},"pairs":[["a","b"],["a","c"]]})",
       R"({"name":"n","count":1,"limit":4294967295,"ratio":2.0,"flag":true,"inner":{"id":"i","port":65535},"items":[{"id":"a","port":1},{"id":"b","port":2}],"levels":{"x":-128,"y":127},"color":"dark_blue","dir":"down","extra":{"k":[1.5,"s"]},"pairs":[["a","b"],["a","c"]]})"},
      // missing fields are named in declaration order, after the whole object was read
      {R"({})", "error: missing field `name` at line 1 column 2"},
      {R"({"name":"n"})", "error: missing field `count` at line 1 column 12"},
      {R"({"name":"n","count":1,"inner":{}})", "error: missing field `id` at line 1 column 32"},
      // duplicates are refused before the second value is read, aliases included
      {R"({"name":"n","name":x})", "error: duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","count":1,"inner":{"id":"a","inner_id":"b"}})",
       "error: duplicate field `id` at line 1 column 50"},
      // wrong kinds and ranges
      {R"({"name":5})", "error: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null})", "error: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":["a"]})", "error: invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"n","count":1.0})",
       "error: invalid type: floating point `1.0`, expected i64 at line 1 column 23"},
      {R"({"name":"n","count":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"n","count":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column "
       "40"},
      {R"({"name":"n","count":1,"limit":-1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"name":"n","count":1,"limit":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"name":"n","count":1,"limit":null})",
       "error: invalid type: null, expected u32 at line 1 column 34"},
      {R"({"name":"n","count":1,"limit":"7"})",
       "error: invalid type: string \"7\", expected u32 at line 1 column 33"},
      {R"({"name":"n","count":1,"flag":1})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {R"({"name":"n","count":1,"ratio":"x"})",
       "error: invalid type: string \"x\", expected f64 at line 1 column 33"},
      {R"({"name":"n","count":1,"inner":{"id":"a","port":65536}})",
       "error: invalid value: integer `65536`, expected u16 at line 1 column 52"},
      {R"({"name":"n","count":1,"inner":[]})",
       "error: invalid length 0, expected struct Inner with 2 elements at line 1 column 32"},
      {R"({"name":"n","count":1,"inner":["a"]})",
       "error: invalid length 1, expected struct Inner with 2 elements at line 1 column 35"},
      {R"({"name":"n","count":1,"inner":["a",1,2]})",
       "error: trailing characters at line 1 column 38"},
      {R"({"name":"n","count":1,"inner":"a"})",
       "error: invalid type: string \"a\", expected struct Inner at line 1 column 33"},
      {R"({"name":"n","count":1,"items":null})",
       "error: invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"name":"n","count":1,"levels":{"a":1,"a":2}})",
       "error: duplicate field `a` at line 1 column 41"},
      {R"({"name":"n","count":1,"levels":{"a":128}})",
       "error: invalid value: integer `128`, expected i8 at line 1 column 39"},
      {R"({"name":"n","count":1,"color":"blue"})",
       "error: unknown variant `blue`, expected one of `red`, `dark_blue`, `green` at line 1 "
       "column "
       "36"},
      {R"({"name":"n","count":1,"dir":"left"})",
       "error: unknown variant `left`, expected `up` or `down` at line 1 column 34"},
      {R"({"name":"n","count":1,"color":1})", "error: expected value at line 1 column 31"},
      {R"({"name":"n","count":1,"color":{"red":1}})",
       "error: invalid type: integer `1`, expected unit at line 1 column 38"},
      {R"({"name":"n","count":1,"pairs":[["a"]]})",
       "error: invalid length 1, expected a tuple of size 2 at line 1 column 36"},
      {R"({"name":"n","count":1,"pairs":[["a","b","c"]]})",
       "error: trailing characters at line 1 column 41"},
      {R"({"name":"n","count":1,"pairs":{"a":"b"}})",
       "error: invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"name":"n","count":1,"extra":{"a":1,"a":2}})",
       "error: duplicate field `a` at line 1 column 40"},
      {R"({"name":"n","count":1} x)", "error: trailing characters at line 1 column 24"},
      {R"(5)", "error: invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"({"name":"n",)", "error: EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded<Sample>(c.text), c.expected) << c.text;
}

TEST(JsonDecode, RecordArrayForm) {
  // Elements fill members by position: in ["n",null,5] they are `name`, `note` and `count`, and
  // the defaulted rest keep their initialisers. A required member that is not reached gives an
  // error about the length, not the missing name. The last case has 14 elements for 13 members, so
  // the extra one is refused.
  const std::vector<TextCase> cases = {
      {R"(["n",null,5])", std::string(R"({"name":"n","count":5,)") + std::string(kSampleDefaults)},
      {R"(["n","x",5,9])",
       R"({"name":"n","note":"x","count":5,"limit":9,"ratio":0.0,"flag":false,"items":[],"levels":{},"color":"red","pairs":[]})"},
      // an optional field may be left out before a required one; the count is of the
      // elements given
      {R"(["n"])",
       "error: invalid length 1, expected struct Sample with 13 elements at line 1 "
       "column 5"},
      {R"([])",
       "error: invalid length 0, expected struct Sample with 13 elements at line 1 "
       "column 2"},
      {R"(["n",null,5,1,2,true,null,[],{},"red",null,null,[],"extra"])",
       "error: trailing characters at line 1 column 52"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded<Sample>(c.text), c.expected) << c.text;
}

TEST(JsonDecode, DenyUnknownFieldsAndObjectOnly) {
  EXPECT_EQ(decoded<Strict>(R"({"a":"x","b":1})"), R"({"a":"x","b":1})");
  EXPECT_EQ(decoded<Strict>(R"({"a":"x","c":1})"),
            "error: unknown field `c`, expected `a` or `b` at line 1 column 12");
  // The opening bracket has not been consumed when the kind is refused, hence column 0.
  EXPECT_EQ(decoded<Strict>(R"(["x",1])"),
            "error: invalid type: sequence, expected struct Strict at line 1 column 0");
  // The wording depends on how many names are known: none has a phrase of its own, one is named
  // alone, and two are joined with "or" as above.
  EXPECT_EQ(qm::support::json_text::unknown_field("x", {}),
            "unknown field `x`, there are no fields");
  EXPECT_EQ(qm::support::json_text::unknown_field("x", {"a"}), "unknown field `x`, expected `a`");
}

TEST(JsonDecode, PathTracking) {
  // The path uses the key as the input spells it, so an alias shows as inner.inner_id, and an
  // array element shows as its index, as in items[0][1]. A missing field is placed at the record
  // that lacks it, items[0], not at the field. Values under unknown keys are tracked as well,
  // though they are skipped. An error at the top level has no path before it.
  const std::vector<TextCase> cases = {
      {R"({"name":"n","count":1,"items":[{"id":"a","port":1},{"id":2,"port":1}]})",
       "error: items[1].id: invalid type: integer `2`, expected a string at line 1 column 58"},
      {R"({"name":"n","count":1,"items":[{"id":"a"}]})",
       "error: items[0]: missing field `port` at line 1 column 41"},
      {R"({"name":"n","count":1,"items":[["a",-1]]})",
       "error: items[0][1]: invalid value: integer `-1`, expected u16 at line 1 column 38"},
      {R"({"name":"n","count":1,"inner":{"inner_id":7}})",
       "error: inner.inner_id: invalid type: integer `7`, expected a string at line 1 column 43"},
      {R"({"name":"n","count":1,"levels":{"k":"v"}})",
       "error: levels.k: invalid type: string \"v\", expected i8 at line 1 column 39"},
      {R"({"name":"n","count":1,"skip":[1,}]})", "error: skip: expected value at line 1 column 33"},
      {R"({"name":"n"})", "error: missing field `count` at line 1 column 12"},
      {R"({"name":"n","count":1} trailing)", "error: trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_path<Sample>(c.text), c.expected) << c.text;

  // With allow_trailing the decoder stops after the value, so the stray brackets that follow are
  // not an error.
  auto stops =
      qm::support::decode_json_path<Strict>(R"({"a":"x","b":1} ]]])", {.allow_trailing = true});
  ASSERT_TRUE(stops);
  EXPECT_EQ(stops->b, 1u);
  auto err = qm::support::decode_json_path<Strict>(R"({"a":"x","b":-1})");
  ASSERT_FALSE(err);
  // The path and the inner error are held apart: the message alone carries neither the path nor
  // the line and column.
  EXPECT_EQ(err.error().path_text(), "b");
  EXPECT_EQ(err.error().error.message, "invalid value: integer `-1`, expected u64");
}

TEST(JsonDecode, TopLevelValueTypes) {
  EXPECT_EQ(decoded<std::vector<Inner>>(R"([{"id":"a","port":1}])"), R"([{"id":"a","port":1}])");
  // As with records, a container of the wrong kind is refused before its bracket is consumed,
  // which gives column 0.
  EXPECT_EQ(decoded<std::vector<Inner>>(R"({})"),
            "error: invalid type: map, expected a sequence at line 1 column 0");
  // A null at the top level makes an empty optional, which is written back as null because there
  // is no enclosing object to leave it out of.
  EXPECT_EQ(decoded<std::optional<Inner>>("null"), "null");
  EXPECT_EQ(decoded<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(decoded<std::uint64_t>("-1"),
            "error: invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(decoded<std::int8_t>("-129"),
            "error: invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(decoded<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(decoded<double>("-0"), "-0.0");
  EXPECT_EQ(decoded<std::string>("true"),
            "error: invalid type: boolean `true`, expected a string at line 1 column 4");
  EXPECT_EQ(decoded<std::string>(""), "error: EOF while parsing a value at line 1 column 0");
}

}  // namespace

namespace {

// Strings are read run by run between escapes, sixteen and eight bytes at a time: every
// escape, control character and invalid byte at every offset of a step, escapes back to back
// and strings cut short decode as Python's json module decodes them, or fail where it fails.
TEST(JsonParse, StringsDecodeAsPythonDoes) {
  const std::vector<std::string> pieces = {
      "\\n",     "\\\"",           "\\\\", "\\/",     "\\u00e9", "\\ud83d\\ude00", "\\uD83D",
      "\\udc00", "\\ud800\\u0041", "\\x",  "\\u12g4", "\t",      "\x7f",           "\xc3\xa9",
      "\xff",    "\xe2\x82",       "\\",   "\\u00",   "\x1f",    "\\b\\f\\r\\t"};
  std::vector<std::string> texts;
  for (const auto& piece : pieces) {
    // Offsets 0 to 33 move the piece across two whole sixteen-byte steps and just past them. With
    // the three tails, that is 102 texts a piece.
    for (std::size_t before = 0; before <= 33; ++before) {
      for (std::size_t after : {0, 1, 17}) {
        texts.push_back("\"" + std::string(before, 'a') + piece + std::string(after, 'b') + "\"");
      }
    }
    // Two pieces in a row leave no plain run between them, and the "x" then makes a run of a
    // single byte.
    texts.push_back("\"" + piece + piece + "x" + piece + "\"");
    texts.push_back("\"abcdefghijklmnopq" + piece);  // cut before the closing quote
  }
  nlohmann::json inputs = nlohmann::json::array();
  // Some texts are not valid UTF-8, which nlohmann cannot dump as a JSON string, so the bytes
  // travel as hex.
  for (const auto& t : texts) inputs.push_back(hex(t));
  // Decoding the bytes as UTF-8 refuses the invalid ones before JSON is looked at, and encoding
  // the result refuses lone surrogates. Printing hex keeps a decoded newline from splitting a
  // verdict over two lines.
  const std::string script =
      "import json,sys\n"
      "for h in json.load(open(sys.argv[1])):\n"
      "  try:\n"
      "    print(json.loads(bytes.fromhex(h).decode('utf-8')).encode('utf-8').hex())\n"
      "  except Exception:\n"
      "    print('err')\n";
  const auto verdicts = python_lines("json_strings", script, inputs);
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ours = parse_json(texts[i]);
    // The get<std::string> call relies on each text starting with a quote, so an accepted value is
    // a string. Comparing hex checks the decoded bytes, not just whether the text was accepted.
    EXPECT_EQ(ours ? hex(ours->get<std::string>()) : "err", verdicts[i]) << texts[i];
  }
}

}  // namespace
