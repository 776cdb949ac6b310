/*
 * Pins the ignore-rule support from a single glob up to a whole directory tree. Tables check what
 * one pattern matches and the exact reason given for a bad one. Rule texts then go through
 * parse_ignore_text to check which rule decides a path, and the last test walks a temporary tree
 * and requires the same set of files that git lists for it. Paths are relative to the root and use
 * '/', and a separate flag says whether a path is a directory, since some rules depend on it.
 */
#include "support/ignore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "core_test_support.hpp"

namespace qm::support {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A parse error is recorded as a test failure here, and an empty matcher is returned so that the
// caller can go on without reading a missing value.
IgnoreMatcher matcher(std::string_view text) {
  auto m = parse_ignore_text(text, "test");
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? std::move(*m) : IgnoreMatcher{};
}

TEST(Glob, Syntax) {
  struct Case {
    std::string glob, path;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "d/a.log", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"{foo,bar}.txt", "bar.txt", true},
      {"{foo,bar}.txt", "baz.txt", false},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/*", "a/x/y", true},
      {"a/**/*", "a", false},
      {"**", "any/thing", true},
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_TRUE(g.has_value()) << c.glob << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.match) << c.glob << " vs " << c.path;
  }
}

TEST(Glob, ErrorReasons) {
  // These are the reasons alone. parse_ignore_text puts the file, line and glob in front of them.
  const std::pair<std::string, std::string> cases[] = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"abc\\", "dangling '\\'"},
  };
  for (const auto& [glob, reason] : cases) {
    auto g = Glob::compile(glob);
    ASSERT_FALSE(g.has_value()) << glob;
    EXPECT_EQ(g.error(), reason) << glob;
  }
}

TEST(IgnoreMatcher, GitignoreRules) {
  // The space at the end of 'trail ' is dropped, while the escaped one after 'esc' is kept. A
  // backslash before '!' or '#' makes that character part of the name.
  auto m = matcher(
      "# comment\n\n*.log\n!keep.log\n/build\ncache/\ndocs/*.md\nvendor\n!vendor/keep.txt\n"
      "trail \nesc\\ \n\\!bang\n\\#hash\nout/**\n");
  using M = IgnoreMatcher::Match;
  struct Case {
    std::string path;
    bool dir;
    M match;
  };
  // The later rule wins, so keep.log is whitelisted although *.log matches it. A slash at the
  // start or in the middle ties a rule to the root, hence None for src/build and x/docs/a.md,
  // while 'cache/' matches at any depth but only directories. vendor/keep.txt is whitelisted even
  // though vendor is ignored, so a caller walking a tree has to stop at the ignored directory
  // itself.
  const Case cases[] = {
      {"a.log", false, M::Ignore},       {"x/y/a.log", false, M::Ignore},
      {"keep.log", false, M::Whitelist}, {"build", true, M::Ignore},
      {"src/build", true, M::None},      {"cache", true, M::Ignore},
      {"a/cache", true, M::Ignore},      {"cache", false, M::None},
      {"docs/a.md", false, M::Ignore},   {"x/docs/a.md", false, M::None},
      {"vendor", true, M::Ignore},       {"vendor/keep.txt", false, M::Whitelist},
      {"trail", false, M::Ignore},       {"esc ", false, M::Ignore},
      {"esc", false, M::None},           {"!bang", false, M::Ignore},
      {"#hash", false, M::Ignore},       {"out", true, M::None},
      {"out/a", false, M::Ignore},       {"out/a/b", false, M::Ignore},
      {"# comment", false, M::None},
  };
  for (const auto& c : cases) EXPECT_EQ(m.matched(c.path, c.dir), c.match) << c.path;
}

TEST(IgnoreMatcher, ParseErrorsNameFileLineAndGlob) {
  // A bad line does not stop the parse, so both errors come back, joined by a newline. Trailing
  // spaces are cut before the glob is quoted.
  auto m = parse_ignore_text("[abc  \nok\n{x\n", "/src/app/.dockerignore");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(),
            "/src/app/.dockerignore: line 1: error parsing glob '[abc': unclosed character "
            "class; missing ']'\n"
            "/src/app/.dockerignore: line 3: error parsing glob '{x': unclosed alternate group; "
            "missing '}' (maybe escape '{' with '[{]'?)");
  auto bad = parse_ignore_text("a\n\xFF\n[x\n", "f");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "f: line 2: stream did not contain valid UTF-8");  // reading stops
  // A byte-order mark and CRLF endings are accepted.
  auto bom = parse_ignore_text("\xEF\xBB\xBF*.tmp\r\n", "f");
  ASSERT_TRUE(bom.has_value());
  // This would fail if the mark stayed attached to the pattern or '\r' counted as part of it.
  EXPECT_TRUE(bom->is_ignored("a.tmp", false));
  TempDir dir;
  auto missing = load_ignore_file(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (dir / "nope").string() + ": No such file or directory (os error 2)");
}

// The files a walk keeps, skipping ignored directories without entering them.
void walk(const IgnoreMatcher& m, const fs::path& root, const fs::path& dir,
          std::set<std::string>& out) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    // git init puts .git inside the fixture and git does not list its contents, so counting them
    // would make the two sets differ.
    if (rel == ".git" || rel.starts_with(".git/")) continue;
    if (e.is_directory()) {
      if (!m.is_ignored(rel, true)) walk(m, root, e.path(), out);
    } else if (!m.is_ignored(rel, false)) {
      out.insert(rel);
    }
  }
}

TEST(IgnoreMatcher, AgreesWithGitOnAFixtureTree) {
  TempDir dir;
  const std::string rules =
      "*.log\n!keep.log\n/build\ncache/\ndocs/**/*.md\nvendor\n!vendor/keep.txt\n"
      "sub/*.c\n**/gen/out\n[ab]?.txt\n!a1.txt\ntmp/**\n";
  write_text(dir / ".gitignore", rules);
  // file/cache is a regular file, so the rule 'cache/' must leave it alone.
  for (std::string f :
       {"a.log",         "keep.log",   "x/y/z.log",       "x/keep.log",  "build/o",
        "src/build/o",   "cache/c",    "deep/cache/c",    "file/cache",  "docs/a.md",
        "docs/x/y/b.md", "docs/a.txt", "vendor/keep.txt", "vendor/v.go", "sub/a.c",
        "sub/d/a.c",     "x/sub/a.c",  "p/gen/out",       "gen/out",     "gen/out2",
        "a1.txt",        "b2.txt",     "c3.txt",          "ab.txt",      "tmp/t",
        "tmp/u/v",       "main.c",     "Dockerfile"}) {
    write_text(dir / f, "x");
  }
  // Nothing is added to the index, so --others lists every file that is not excluded, including
  // .gitignore itself, which walk finds too.
  auto git = testing::run_capture("cd " + testing::shell_quote(dir.path().string()) +
                                  " && git init -q . && git ls-files --others --exclude-standard");
  ASSERT_TRUE(git.has_value());
  // Sets are compared because directory_iterator gives entries in no specified order.
  std::set<std::string> theirs;
  std::istringstream lines(*git);
  for (std::string line; std::getline(lines, line);) theirs.insert(line);

  auto m = load_ignore_file(dir / ".gitignore");
  ASSERT_TRUE(m.has_value()) << m.error();
  std::set<std::string> ours;
  walk(*m, dir.path(), dir.path(), ours);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace qm::support
