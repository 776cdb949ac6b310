#include "cli/commands/sbx/shared/exec_events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands/sbx/shared/exec_usual_event.hpp"
#include "support/json/json.hpp"
#include "unit/python_oracle.hpp"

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
  return Read{ev->kind, std::string(ev->line), ev->status};
}

struct Want {
  ExecEvent::Kind kind;
  std::string line;
  std::int32_t status = 0;
};

struct EventCase {
  const char* data;
  Want want;
};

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

// Python's json module's verdict on each text: the line as hex and the stream, or "err".
std::vector<std::string> python_verdicts(const std::string& name,
                                         const std::vector<std::string>& texts) {
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& t : texts) inputs.push_back(qm::testing::hex(t));
  const std::string script =
      "import json,sys\n"
      "for h in json.load(open(sys.argv[1])):\n"
      "  try:\n"
      "    d = json.loads(bytes.fromhex(h).decode('utf-8'))\n"
      "    print(d['line'].encode('utf-8').hex(), d['stream'])\n"
      "  except Exception:\n"
      "    print('err')\n";
  return qm::testing::python_lines(name, script, inputs);
}

std::string verdict(ExecEvent::Kind kind, std::string_view line) {
  return qm::testing::hex(line) + (kind == ExecEvent::Kind::Stderr ? " stderr" : " stdout");
}

// Reads each text of the usual shape with the fast decoder, given exactly its bytes (so that a
// read past them is a fault under the sanitizers), and with `cut` also every text cut short,
// which it may not take.
void expect_usual_events(const std::vector<std::string>& texts,
                         const std::vector<std::string>& verdicts, bool cut) {
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& text = texts[i];
    for (std::size_t size = cut ? 0 : text.size(); size <= text.size(); ++size) {
      const auto bytes = std::make_unique<char[]>(size);
      const auto out = std::make_unique<char[]>(size);
      std::memcpy(bytes.get(), text.data(), size);
      const auto usual = qm::cli::sbx::read_usual_event(bytes.get(), bytes.get() + size, out.get());
      if (size < text.size()) {
        EXPECT_FALSE(usual.has_value()) << text << " cut at " << size;
        continue;
      }
      ASSERT_EQ(usual.has_value(), verdicts[i] != "err") << text;
      if (!usual) continue;
      EXPECT_EQ(usual->next, bytes.get() + size) << text;
      const std::string_view line(out.get(), usual->line_end);
      EXPECT_EQ(verdict(usual->kind, line), verdicts[i]) << text;
    }
  }
}

std::string usual_text(std::string_view line, std::string_view stream) {
  return R"({"line":")" + std::string(line) + R"(","timestamp":1767225600000,"stream":")" +
         std::string(stream) + R"("})";
}

constexpr std::int32_t low32_of(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

TEST(SbxExecEvents, ClassifiesEventsByTheirKeys) {
  using K = ExecEvent::Kind;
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

TEST(SbxExecEvents, LaterMembersReplaceEarlierOnes) {
  using K = ExecEvent::Kind;
  EXPECT_EQ(read_event(R"({"line":"a","line":5,"exit_code":2})")->kind, K::Exit);
  EXPECT_EQ(read_event(R"({"stream":"stderr","stream":"x","line":"a"})")->kind, K::Stdout);
  EXPECT_EQ(read_event(R"({"type":"keepalive","type":"output","line":"a"})")->kind, K::Stdout);
  EXPECT_EQ(read_event(R"({"\u006cine":"esc\n"})")->line, "esc\n");
  EXPECT_EQ(read_event(R"({"nested":{"line":"no"},"exit_code":0})")->kind, K::Exit);
}

TEST(SbxExecEvents, InvalidDataGivesTheReadersOwnError) {
  // The same texts as the whole-document reader gives.
  for (const char* data :
       {"plain text", R"({"line":"x"} {})", R"({"line":"x",})", R"({"a":[1,}")", R"([1,2)",
        R"({"exit_code":01})", R"({"line":"\q"})", "nul", R"({"a":{"b":tru}})",
        "{\"line\":\"a\x01\"}", R"({"line":"unterminated)"}) {
    const auto got = read_event(data);
    ASSERT_FALSE(got.has_value()) << data;
    qm::support::JsonParseOptions options;
    options.allow_duplicate_keys = true;
    const auto whole = qm::support::parse_json(data, options);
    ASSERT_FALSE(whole.has_value()) << data;
    EXPECT_EQ(got.error().text(), whole.error().text()) << data;
  }
  EXPECT_EQ(read_event("plain text").error().text(), "expected value at line 1 column 1");
}

TEST(SbxExecEvents, FinalStatusDefaultsToOne) {
  EXPECT_EQ(qm::cli::sbx::final_exec_status(std::nullopt), 1);
  EXPECT_EQ(qm::cli::sbx::final_exec_status(0), 0);
  EXPECT_EQ(qm::cli::sbx::final_exec_status(137), 137);
}

// Plain events (flat objects of simple strings and integers) are read without the general
// reader; spacing, key order, duplicates and number edges must read the same as through it.
TEST(SbxExecEvents, PlainEventsReadLikeAnyOther) {
  using K = ExecEvent::Kind;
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
      // Nineteen digits and more: none may overflow on the way to the general reader.
      {R"({"exit_code":9999999999999999999,"signal":1})", {K::Exit, "", 129}},
      {R"({"exit_code":-9223372036854775809,"signal":2})", {K::Exit, "", 130}},
      {R"({"exit_code":-9223372036854775808})", {K::Exit, "", 1}},
      {R"({"exit_code":99999999999999999999999,"signal":3})", {K::Exit, "", 131}},
      {R"({"line":"a","timestamp":9223372036854775808,"stream":"stdout"})", {K::Stdout, "a"}},
      {R"({"exit_code":2e0,"signal":1})", {K::Exit, "", 129}},
      {R"({"signal":"9","exit_code":"1"})", {K::Skip, ""}},
      {R"({"line":true})", {K::Skip, ""}},
      {R"({ })", {K::Skip, ""}},
      // The usual shape, and texts that only nearly have it.
      {R"({"line":"a","timestamp":1,"stream":"stderr"})", {K::Stderr, "a"}},
      {R"({"line":"a\u0041","timestamp":-2,"stream":"stderr"})", {K::Stderr, "aA"}},
      {R"({"line":"a","timestamp":1.5,"stream":"stderr"})", {K::Stderr, "a"}},
      {R"({"line":"a","timestamp":1,"stream":"stdout","type":"keepalive"})", {K::Skip, ""}},
      {R"({"line":"a","timestamp":1,"stream":"stderr"} )", {K::Stderr, "a"}},
      {R"({"line":"a","timestamp":1,"stream":"stderr","stream":"x"})", {K::Stdout, "a"}},
  };
  expect_events(cases);
  // A skipped string is still checked as UTF-8, and a bad number still fails.
  for (const char* data :
       {"{\"note\":\"\xFF\",\"line\":\"a\"}", R"({"exit_code":1.})", R"({"exit_code":-})",
        R"({"line":"a"}})", R"({"line":"a","timestamp":01,"stream":"stdout"})",
        R"({"line":"a","timestamp":1,"stream":"stdout"}x)"}) {
    const auto got = read_event(data);
    ASSERT_FALSE(got.has_value()) << data;
    qm::support::JsonParseOptions options;
    options.allow_duplicate_keys = true;
    const auto whole = qm::support::parse_json(data, options);
    ASSERT_FALSE(whole.has_value()) << data;
    EXPECT_EQ(got.error().text(), whole.error().text()) << data;
  }
}

// Lines with escapes are decoded run by run; the strict whole-document reader is the oracle
// for every text, read with and without the UTF-8 check.
TEST(SbxExecEvents, EscapedLinesReadLikeTheWholeDocumentReader) {
  const std::string cases[] = {
      R"({"line":"17\tkey=\"a\\b\"\tpath=C:\\tmp\tcaf\u00e9 done","stream":"stderr"})",
      R"({"line":"\"\\\/\b\f\n\r\t","timestamp":1})",
      R"({"line":"\\","stream":"st\u0064err"})",
      R"({"line":"pair \ud83d\ude00 end \u20ac\u0000"})",
      R"({"line":"long run before the escape: 0123456789abcdefghijklmnopqrstuvwxyz\n"})",
      "{\"line\":\"gr\xC3\xBC\\u00df\\n\xE2\x82\xAC\"}",
      R"({"note":"x\ty","line":"a","type":"out\u0070ut"})",
      R"({"\u006cine":"k","kind":"keep\u0061live"})",
      // Errors: the fast reader leaves them to the strict one.
      R"({"line":"lone \udc00"})",
      R"({"line":"lone \ud800 x"})",
      R"({"line":"high then bad \ud800\u0041"})",
      R"({"line":"short \u12"})",
      R"({"line":"bad \x"})",
      R"({"line":"ends in escape\)",
      "{\"line\":\"tab\tinside\"}",
      R"({"note":"\q","line":"a"})",
  };
  for (const auto& data : cases) {
    qm::support::JsonParseOptions options;
    options.allow_duplicate_keys = true;
    const auto whole = qm::support::parse_json(data, options);
    for (auto utf8 : {qm::cli::sbx::Utf8::Unchecked, qm::cli::sbx::Utf8::Checked}) {
      std::string storage = "left from an earlier event";
      const auto got = qm::cli::sbx::read_exec_event(data, storage, utf8);
      ASSERT_EQ(got.has_value(), whole.has_value()) << data;
      if (!whole) {
        EXPECT_EQ(got.error().text(), whole.error().text()) << data;
        continue;
      }
      const auto& obj = *whole;
      const bool keepalive = obj.value("kind", "") == "keepalive";
      if (keepalive || !obj.contains("line")) {
        EXPECT_EQ(got->kind, ExecEvent::Kind::Skip) << data;
        continue;
      }
      EXPECT_EQ(got->kind, obj.value("stream", "") == "stderr" ? ExecEvent::Kind::Stderr
                                                               : ExecEvent::Kind::Stdout)
          << data;
      EXPECT_EQ(got->line, obj["line"].get<std::string>()) << data;
    }
  }
}

// The usual shape is read straight from the receive buffer, sixteen bytes at a time: every
// escape, control character and byte that is not ASCII at every offset of a step reads as
// Python's json module reads it, or fails where it fails; the fast path takes every valid
// text of the shape, and none cut short, without reading past the end it is given.
TEST(SbxExecEvents, UsualEventsDecodeAsPythonDoes) {
  std::vector<std::string> pieces = {
      "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\ud83d\\ude00", "\\uD83D", "\\udc00",
      "\\ud800\\u0041", "\\x", "\\u12g4", "\t", "\x7f", "\xc3\xa9", "\xff", "\xe2\x82", "\\",
      "\\u00", "\x1f", "\\b\\f\\r\\t", "\xf0\x9f\x98\x80", "\xed\xa0\x80",
      // Runs of backslashes and escapes side by side, which a block decodes together.
      "\\\\\\\\", "\\\\\\\\\\\\", "\\\\\\n", "\\\\\\\\\\\"", "\\t\\\"\\\\\\/\\b", "a\\nb\\tc",
      "\\\\\\u00e9", "\\n\\\x01", "\\\\\\q",
      "\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"};
  // Backslash runs that cross the end of a sixteen-byte block, odd and even.
  pieces.push_back(std::string(34, '\\') + "\\\"");
  pieces.push_back(std::string(33, '\\'));
  std::vector<std::string> texts;
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before <= 33; ++before) {
      for (std::size_t after : {0, 1, 17}) {
        texts.push_back(usual_text(std::string(before, 'a') + piece + std::string(after, 'b'),
                                   (before + after) % 2 == 0 ? "stdout" : "stderr"));
      }
    }
  }
  const auto verdicts = python_verdicts("exec_usual_events", texts);
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string storage;
    const auto got = qm::cli::sbx::read_exec_event(texts[i], storage);
    EXPECT_EQ(got ? verdict(got->kind, got->line) : "err", verdicts[i]) << texts[i];
  }
  expect_usual_events(texts, verdicts, true);
}

// Lines dense with escapes of every kind, in many orders and at many offsets, read by the fast
// decoder as Python's json module reads them.
TEST(SbxExecEvents, DenselyEscapedLinesDecodeAsPythonDoes) {
  const std::string_view parts[] = {"\\n",
                                    "\\t",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\b",
                                    "\\f",
                                    "\\r",
                                    "\\u00e9",
                                    "\\u20ac",
                                    "\\ud83d\\ude00",
                                    "x",
                                    "yz",
                                    "\xc3\xa9",
                                    "0123456789abcdef",
                                    "\\\\\\\\"};
  const std::string_view bad[] = {"\\q", "\x01", "\\u12", "\\udc00", "\xff", "\\\t"};
  std::vector<std::string> texts;
  std::uint32_t state = 12345;
  const auto next = [&](std::size_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string line;
    const auto count = next(40);
    for (std::size_t k = 0; k < count; ++k) line += parts[next(std::size(parts))];
    // One text in ten holds something that is not a valid string, somewhere.
    if (next(10) == 0) line.insert(next(line.size() + 1), bad[next(std::size(bad))]);
    texts.push_back(usual_text(line, i % 3 == 0 ? "stderr" : "stdout"));
  }
  expect_usual_events(texts, python_verdicts("exec_dense_escapes", texts), false);
}
