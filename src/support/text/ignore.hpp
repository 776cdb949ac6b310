#pragma once

// Ignore files with the pattern rules of gitignore: blank lines and "#" lines skipped,
// trailing blanks dropped unless escaped, "!" re-includes, a leading "/" anchors, a trailing
// "/" matches directories only, a pattern without an inner "/" matches at any depth, "*"
// and "?" stop at "/", "**" crosses directories, "[...]" classes and "{a,b}" alternatives.
// The last pattern that matches a path decides. Matching is case-sensitive, byte-exact.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::support {

// One compiled glob: "*" and "?" never match "/". Alternatives are branches of the compiled
// program rather than expanded into every combination, so a line of many "{a,b,c}" groups
// costs the sum of its groups, not their product.
class Glob {
 public:
  // Fails with the reason, for example "unclosed character class; missing ']'".
  [[nodiscard]] static std::expected<Glob, std::string> compile(std::string_view pattern);
  bool matches(std::string_view path) const;

  struct Token {
    enum class Kind {
      Literal,
      AnyChar,
      Star,
      RecursivePrefix,      // "**/" at the start: nothing, or whole components and a "/"
      RecursiveSuffix,      // "/**" at the end: "/" and anything
      RecursiveZeroOrMore,  // "/**/": "/" or "/…/"
      Class,
      Alternates,
    };
    Kind kind = Kind::Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<std::vector<Token>> alternatives;
  };

 private:
  // Tokens in pattern order; each but a group's last goes on to the one after it. An
  // `Alternates` node branches to the first node of each alternative (or past the group for
  // an empty one), and an alternative's last node goes on past its group.
  struct Node {
    Token token;           // its `alternatives` empty; see `branches`
    std::size_t next = 0;  // `nodes_.size()`: the end of the pattern
    std::vector<std::size_t> branches;
  };
  std::vector<Node> nodes_;
  // Per node (and the end), whether the end is reached through branches alone.
  std::vector<bool> reaches_end_;

  class Run;
};

class IgnoreMatcher {
 public:
  enum class Match { None, Ignore, Whitelist };

  // Adds one line of an ignore file. Comment and blank lines add nothing. A malformed
  // pattern fails with "error parsing glob '{line}': {reason}".
  [[nodiscard]] std::expected<void, std::string> add_line(std::string_view line);

  // `path` is relative to the root, components joined with "/".
  Match matched(std::string_view path, bool is_dir) const;
  bool is_ignored(std::string_view path, bool is_dir) const {
    return matched(path, is_dir) == Match::Ignore;
  }
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    Glob glob;
    bool whitelist = false;
    bool only_dir = false;
  };
  std::vector<Pattern> patterns_;
};

// Reads an ignore file (UTF-8, a byte-order mark skipped, CRLF allowed). Every malformed
// line is reported, and reading stops at text that is not UTF-8. On failure the text lists
// each fault on its own line as "{file}: line {n}: {cause}", or "{file}: {system error}"
// when the file cannot be read.
// A file past `limit` bytes is refused ("{file}: larger than {limit}").
[[nodiscard]] std::expected<IgnoreMatcher, std::string> load_ignore_file(
    const std::filesystem::path& file, std::size_t limit);

// The same for text already in memory; `source` names it in error texts.
[[nodiscard]] std::expected<IgnoreMatcher, std::string> parse_ignore_text(std::string_view text,
                                                                          std::string_view source);

}  // namespace qm::support
