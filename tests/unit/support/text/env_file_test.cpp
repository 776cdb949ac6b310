/*
 * Checks the parser of NAME=VALUE text against a table of accepted inputs, a table of rejected
 * ones and a text with a byte order mark. The accepted table serves two tests: one compares the
 * parsed map with the expected one, the other with what python-dotenv reads from the same texts.
 * For the latter, a helper writes the texts and a short script to a temporary directory, runs
 * Python once for the whole table and matches the answers by position. Rejected inputs are
 * compared with the exact error message.
 */
#include "support/text/env_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;
using nlohmann::json;

// `expected` holds one entry per name, so a repeated name shows only the value that wins:
// "A=1\nA=2" gives just A=2.
struct Case {
  std::string text;
  Map expected;
};

// Accepted files: each is also read by python-dotenv (without variable expansion), which
// must agree.
const std::vector<Case>& accepted_cases() {
  // Each text must be valid UTF-8: `dump()` throws on other bytes, both when the oracle's input is
  // written and when a failure message is built.
  static const std::vector<Case> cases = {
      {"", {}},
      {"\n\n  \n", {}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"# comment\n  # indented comment\nA=1", {{"A", "1"}}},
      {"export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"export=1", {{"export", "1"}}},
      {"  A  =  spaced value  \n", {{"A", "spaced value"}}},
      {"A=", {{"A", ""}}},
      {"A=\nB=2", {{"A", ""}, {"B", "2"}}},
      {"URL=a=b=c", {{"URL", "a=b=c"}}},
      {"A=x # comment", {{"A", "x"}}},
      {"A=x#not-a-comment", {{"A", "x#not-a-comment"}}},
      {"A=# after equals", {{"A", "# after equals"}}},
      {"A=1\nA=2", {{"A", "2"}}},
      {"A='single # kept'", {{"A", "single # kept"}}},
      {"A='no \\n escape'", {{"A", "no \\n escape"}}},
      {"A='it\\'s'", {{"A", "it's"}}},
      {"A='back\\\\slash'", {{"A", "back\\slash"}}},
      {"A=\"line\\nbreak\\ttab\"", {{"A", "line\nbreak\ttab"}}},
      {"A=\"say \\\"hi\\\"\"", {{"A", "say \"hi\""}}},
      {"A=\"unknown \\q escape\"", {{"A", "unknown \\q escape"}}},
      {"A=\"x\" # trailing comment", {{"A", "x"}}},
      {"A=\"x\"   ", {{"A", "x"}}},
      {"A=\"two\nlines\"\nB=3", {{"A", "two\nlines"}, {"B", "3"}}},
      {"A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
      {"'QUOTED KEY'=v", {{"QUOTED KEY", "v"}}},
      {"A=caf\xC3\xA9", {{"A", "caf\xC3\xA9"}}},
      {"A=tab\there", {{"A", "tab\there"}}},
      {"A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
  };
  return cases;
}

// What python-dotenv reads from each text, or nothing when it cannot be run.
std::optional<std::vector<json>> dotenv_oracle(const std::vector<Case>& cases) {
  // The process id keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("qm_env_file_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  json texts = json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  // JSON carries line breaks, quotes and carriage returns through the file unchanged. The unnamed
  // stream is closed at the end of the statement, so the file is complete before Python opens it.
  std::ofstream(dir / "cases.json") << texts.dump();
  std::ofstream(dir / "oracle.py") << R"PY(
import io, json, sys
from dotenv import dotenv_values
texts = json.load(open(sys.argv[1]))
print(json.dumps([dotenv_values(stream=io.StringIO(t), interpolate=False) for t in texts]))
)PY";
  std::optional<std::vector<json>> out;
  // The second path helps where the first python3 on PATH lacks the dotenv module: that run exits
  // non-zero and the next one is tried.
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    std::string cmd = std::string(python) + " " + (dir / "oracle.py").string() + " " +
                      (dir / "cases.json").string() + " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) continue;
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    // The exit status is known only after `pclose`, and `accept` checks the syntax without
    // throwing, so the `parse` below can't fail on broken output.
    if (::pclose(pipe) == 0 && json::accept(text)) {
      out = json::parse(text).get<std::vector<json>>();
      break;
    }
  }
  fs::remove_all(dir);
  return out;
}

TEST(EnvFile, AcceptedLines) {
  for (const auto& c : accepted_cases()) {
    auto parsed = qm::support::parse_env_file(c.text);
    ASSERT_TRUE(parsed) << json(c.text).dump() << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected) << json(c.text).dump();
  }
}

TEST(EnvFile, AgreesWithPythonDotenv) {
  const auto& cases = accepted_cases();
  auto oracle = dotenv_oracle(cases);
  ASSERT_TRUE(oracle) << "python3 with the dotenv module is needed (Debian: python3-dotenv)";
  // Answers are matched by index, so the sizes must agree before the loop reads `(*oracle)[i]`.
  ASSERT_EQ(oracle->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Map theirs;
    for (const auto& [k, v] : (*oracle)[i].items()) {
      // python-dotenv gives None, here a JSON null, for a name without '='; `get<std::string>`
      // would throw on it.
      ASSERT_TRUE(v.is_string()) << json(cases[i].text).dump();
      theirs[k] = v.get<std::string>();
    }
    auto ours = qm::support::parse_env_file(cases[i].text);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, theirs) << json(cases[i].text).dump();
  }
}

// A rejected line is located, never repeated: a line without '=' may well be a secret's value
// pasted alone, and a quoted "name" holding '=' a whole NAME=VALUE entry.
TEST(EnvFile, RejectedLines) {
  struct Bad {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Bad>{
           {"FOO", "line 1: expected '=' after the name"},
           {"sk_live_0123456789", "line 1: expected '=' after the name"},
           {"A=1\n\n# c\nexport FOO\n", "line 4: expected '=' after the name"},
           {"FOO # comment", "line 1: expected '=' after the name"},
           {"=value", "line 1: missing name before '='"},
           {"A=1\nB=\"open\nC=3", "line 2: unterminated double-quoted value"},
           {"A='open", "line 1: unterminated single-quoted value"},
           {"A=\"x\" y", "line 1: unexpected text after the closing quote"},
           {"A=\"two\nlines\" y", "line 1: unexpected text after the closing quote"},
           {"A=\"multi\nline\"\nB", "line 3: expected '=' after the name"},
           {"''=x", "line 1: unterminated or empty quoted name"},
           // python-dotenv reads the name A=B here; a secret's name never holds '='.
           {"X=1\n'A=B'=value\n", "line 2: the quoted name contains '='"},
           {"'TOKEN=sk_live_0123456789'", "line 1: the quoted name contains '='"},
           {"export '=A'=1", "line 1: the quoted name contains '='"},
       }) {
    auto parsed = qm::support::parse_env_file(c.text);
    ASSERT_FALSE(parsed) << json(c.text).dump();
    EXPECT_EQ(parsed.error().text(), c.error) << json(c.text).dump();
    EXPECT_EQ(parsed.error().text().find("sk_live"), std::string::npos);
  }
}

TEST(EnvFile, ByteOrderMarkIsNoPartOfTheFirstName) {
  // The literal is split because a hex escape takes every hex digit that follows: joined, "\xBFA"
  // would be read as one escape.
  auto parsed = qm::support::parse_env_file(
      "\xEF\xBB\xBF"
      "A=1\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (Map{{"A", "1"}}));
}

}  // namespace
