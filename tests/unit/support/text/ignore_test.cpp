#include "support/text/ignore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
constexpr std::size_t kLimit = std::size_t{1} << 20;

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

// Every "*", "**" and group of a glob may match nothing, so a match tries them one inside the
// other: a line of a hundred thousand "*" (or "{,}") ran a match out of stack. Such a line is
// refused; one at the limit still matches, as deep as it goes.
TEST(Glob, WildcardsAndGroupsAreBounded) {
  const std::string too_many_reason = "more than 1024 wildcards and groups in one pattern";
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  for (const std::string& glob : {repeat("*", 100000) + "b", repeat("{,}", 60000) + "b",
                                  repeat("*{a,}", 513) + "b", repeat("{a,}/", 1025) + "b"}) {
    SCOPED_TRACE(glob.size());
    auto g = Glob::compile(glob);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), too_many_reason);
  }
  auto at_limit = Glob::compile(repeat("a*", 1024));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_TRUE(at_limit->matches(std::string(1024, 'a')));
  EXPECT_FALSE(at_limit->matches(std::string(1023, 'a')));
  // Literals never nest: a long one is no wildcard.
  auto literal = Glob::compile(std::string(4000, 'x') + "*");
  ASSERT_TRUE(literal.has_value());
  EXPECT_TRUE(literal->matches(std::string(4000, 'x') + "y"));
  // A line of an ignore file gets "**/" in front when it has no "/": it counts.
  IgnoreMatcher m;
  auto added = m.add_line(repeat("a*", 1024));
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().ends_with("': " + too_many_reason)) << added.error().substr(0, 80);
}

TEST(IgnoreMatcher, GitignoreRules) {
  auto m = matcher(
      "# comment\n\n*.log\n!keep.log\n/build\ncache/\ndocs/*.md\nvendor\n!vendor/keep.txt\n"
      "trail \nesc\\ \n\\!bang\n\\#hash\nout/**\n");
  using M = IgnoreMatcher::Match;
  struct Case {
    std::string path;
    bool dir;
    M match;
  };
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
  EXPECT_TRUE(bom->is_ignored("a.tmp", false));
  TempDir dir;
  auto missing = load_ignore_file(dir / "nope", kLimit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (dir / "nope").string() + ": No such file or directory (os error 2)");
  // A file past the limit is refused rather than read whole; a device that never ends, or a
  // FIFO that would wait for a writer, is no file to read at all.
  write_text(dir / "big", std::string(kLimit + 1, '#'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& [path, why] : std::vector<std::pair<fs::path, std::string>>{
           {dir / "big", "larger than 1 MiB"},
           {"/dev/zero", "not a regular file: a device"},
           {dir / "fifo", "not a regular file: a named pipe (FIFO)"}}) {
    auto refused = load_ignore_file(path, kLimit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), path.string() + ": " + why);
  }
}

// The files a walk keeps, skipping ignored directories without entering them.
void walk(const IgnoreMatcher& m, const fs::path& root, const fs::path& dir,
          std::set<std::string>& out) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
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
  for (std::string f :
       {"a.log",         "keep.log",   "x/y/z.log",       "x/keep.log",  "build/o",
        "src/build/o",   "cache/c",    "deep/cache/c",    "file/cache",  "docs/a.md",
        "docs/x/y/b.md", "docs/a.txt", "vendor/keep.txt", "vendor/v.go", "sub/a.c",
        "sub/d/a.c",     "x/sub/a.c",  "p/gen/out",       "gen/out",     "gen/out2",
        "a1.txt",        "b2.txt",     "c3.txt",          "ab.txt",      "tmp/t",
        "tmp/u/v",       "main.c",     "Dockerfile"}) {
    write_text(dir / f, "x");
  }
  auto git = testing::run_capture("cd " + testing::shell_quote(dir.path().string()) +
                                  " && git init -q . && git ls-files --others --exclude-standard");
  ASSERT_TRUE(git.has_value());
  std::set<std::string> theirs;
  std::istringstream lines(*git);
  for (std::string line; std::getline(lines, line);) theirs.insert(line);

  auto m = load_ignore_file(dir / ".gitignore", kLimit);
  ASSERT_TRUE(m.has_value()) << m.error();
  std::set<std::string> ours;
  walk(*m, dir.path(), dir.path(), ours);
  EXPECT_EQ(ours, theirs);
}

// Whether a path is left out: itself, or a directory above it (a walk never enters those).
bool left_out(const IgnoreMatcher& m, const std::string& path) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (m.is_ignored(path.substr(0, slash), true)) return true;
  }
  return m.is_ignored(path, false);
}

TEST(IgnoreMatcher, StarPatternsAgreeWithGitCheckIgnore) {
  // Many "*" against long names once backtracked through every split of the name: the first
  // case (found by fuzzing) took seconds, the second did not finish.
  const std::string a20(20, 'a'), a40(40, 'a'), a45(45, 'a');
  struct Case {
    std::string pattern;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"*a*a*a*a*a*a*a*a*a*b", {a40, a40 + "b", "x/" + a40, a40 + "/b", "ab"}},
      {"*a*a*a*a*a*a*a*a*a*a*b", {a45, a45 + "b", "ba" + a40, a20 + "c"}},
      {"*a*b*c", {"abc", "aXbYc", "acb", "a/b/c", "xxabcxxc", "d/abc"}},
      {"**/*x*y*", {"xy", "a/b/xzy", "a/yx", "x/y", "q/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy"}},
      {"d*/*e*", {"d/e", "dd/xe", "d/x/e", "ad/e", "dir/sub/file"}},
      {"a**b", {"ab", "axxb", "a/b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac"}},
      {"?*?*?", {"ab", "abc", "a/bc", "abcdef"}},
      {"*[ab]*[cd]*", {"ac", "xbyd", "cd", "b/d", "abababababababababababababababx"}},
      {"/*.log", {"a.log", "d/a.log", ".log"}},
      {"*.tar.*", {"x.tar.gz", "x.tar", "d/y.tar.z", "a.tar.tar.tar"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / ".gitignore", c.pattern + "\n");
    std::string list;
    for (const auto& p : c.paths) list += p + "\n";
    write_text(dir / "paths", list);
    // Status 1 only says that nothing is ignored.
    auto git = testing::run_capture("cd " + testing::shell_quote(dir.path().string()) +
                                    " && git init -q . && { git check-ignore --no-index --stdin "
                                    "< paths; test $? -le 1; }");
    ASSERT_TRUE(git.has_value()) << c.pattern;
    std::set<std::string> theirs;
    std::istringstream lines(*git);
    for (std::string line; std::getline(lines, line);) theirs.insert(line);

    IgnoreMatcher m = matcher(c.pattern + "\n");
    std::set<std::string> ours;
    for (const auto& p : c.paths)
      if (left_out(m, p)) ours.insert(p);
    EXPECT_EQ(ours, theirs) << c.pattern;
  }
  // Git's own matching takes minutes on this one, so its answer is the one git gives for the
  // shorter name above: a name without "b" never ends in it.
  EXPECT_FALSE(left_out(matcher("*a*a*a*a*a*a*a*a*a*a*b\n"), a45 + "c"));
}

// The brace-free patterns a pattern stands for, each group replaced by one of its
// alternatives; "\\x" and "[...]" are copied whole, so their braces stay literal.
std::vector<std::string> expand_braces(std::string_view p) {
  std::vector<std::string> out = {""};
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '{') {
      const std::size_t close = p.find('}', i);
      std::vector<std::string> alts;
      std::size_t start = i + 1;
      for (std::size_t j = start; j <= close; ++j) {
        if (j == close || p[j] == ',') {
          alts.emplace_back(p.substr(start, j - start));
          start = j + 1;
        }
      }
      std::vector<std::string> next;
      for (const auto& prefix : out)
        for (const auto& alt : alts) next.push_back(prefix + alt);
      out = std::move(next);
      i = close + 1;
      continue;
    }
    std::size_t n = 1;
    if (p[i] == '\\') n = 2;
    if (p[i] == '[') n = p.find(']', i + 2) - i + 1;
    for (auto& prefix : out) prefix += p.substr(i, n);
    i += n;
  }
  return out;
}

// Alternatives match as the pattern would with each group replaced by one of its
// alternatives, the group's tokens read as they stand inside it: a "**" that opens an
// alternative is two stars, and a "/**" that ends one matches whatever follows. The answers
// are those the matcher gave when it still compiled every combination; where the group's
// reading is also that of the written-out pattern, the written-out patterns agree too.
TEST(Glob, AlternativesMatchAsTheirCombinations) {
  struct Case {
    std::string glob, path;
    bool match;
    bool as_written_out = true;
  };
  const Case cases[] = {
      {"{a,b}{c,d}", "bd", true},
      {"{a,b}{c,d}", "ab", false},
      {"x{,y}z", "xz", true},
      {"x{,y}z", "xyz", true},
      {"x{,y}z", "xyyz", false},
      {"{}x", "x", true},
      {"{,}", "", true},
      {"{*.c,*.h}", "main.h", true},
      {"{*.c,*.h}", "src/main.h", false},
      {"**/{a,b}/x", "p/q/b/x", true},
      {"**/{a,b}/x", "c/x", false},
      {"{**/,}x", "d/e/x", true},
      {"{**/,}x", "x", true},
      {"{**/,y}", "any/thing", true},
      {"**/{,}", "a/b", true},
      {"a/{**,b}", "a/x/y", false, false},
      {"x/{a,**}", "x/y/z", false, false},
      {"a/{**,b}c", "a/xc", true},
      {"a/{**,b}c", "a/x", false},
      {"a/{**/,}b", "a/x/y/b", true},
      {"a/{**/,}b", "a/b", true},
      {"a/{b/**,c}", "a/b/x", true},
      {"a/{b/**,c}x", "a/b/y", true, false},
      {"{a/**}", "a/b/c", true},
      {"{a,b}*{c,d}", "a-long-name-d", true},
      {"{a,b}*{c,d}", "a/d", false},
      {"{[ab],\\{}x", "{x", true},
      {"{[ab],\\{}x", "bx", true},
      {"{[ab],\\{}x", "cx", false},
      {"{a?,b}c", "axc", true},
      {"{a?,b}c", "a/c", false},
      {"d/{a,b}/{c,d}/{e,f}", "d/b/c/f", true},
      {"d/{a,b}/{c,d}/{e,f}", "d/b/c/g", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_TRUE(g.has_value()) << c.glob << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.match) << c.glob << " vs " << c.path;
    if (!c.as_written_out) continue;
    bool any = false;
    for (const auto& one : expand_braces(c.glob)) {
      auto e = Glob::compile(one);
      ASSERT_TRUE(e.has_value()) << one << ": " << e.error();
      any = any || e->matches(c.path);
    }
    EXPECT_EQ(any, c.match) << c.glob << " vs " << c.path << " (written out)";
  }
}

// Thirteen and fourteen groups of three on one line stand for 3^13 and 3^14 patterns; they
// compile to a program as long as the line and match at once.
TEST(IgnoreMatcher, ManyBraceGroupsOnOneLine) {
  for (const int groups : {13, 14, 40}) {
    SCOPED_TRACE(groups);
    std::string line, hit, miss;
    for (int i = 0; i < groups; ++i) {
      line += "{a,bb,ccc}";
      hit += i % 3 == 0 ? "a" : i % 3 == 1 ? "bb" : "ccc";
    }
    miss = hit + "a";
    IgnoreMatcher m = matcher(line + "\n" + "*/" + line + "*\n");
    EXPECT_TRUE(m.is_ignored(hit, false));
    EXPECT_TRUE(m.is_ignored("deep/dir/" + hit, false));
    EXPECT_TRUE(m.is_ignored("x/" + hit + "tail", false));
    EXPECT_FALSE(m.is_ignored(miss, false));
    EXPECT_FALSE(m.is_ignored(std::string(200, 'c'), false));
  }
}

}  // namespace
}  // namespace qm::support
