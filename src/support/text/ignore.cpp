/*
 * Turns ignore-file lines into globs and decides whether a path is ignored. parse_ignore_text()
 * feeds lines to IgnoreMatcher::add_line(), which rewrites each pattern into a glob and hands it
 * to Glob::compile(). There IgnoreParser produces tokens, and compile() links them into nodes that
 * lead only forward. Glob::matches() walks those nodes with a fresh Glob::Run, and
 * IgnoreMatcher::matched() tries the patterns from last to first, so the order of the lines
 * matters.
 */
#include "support/text/ignore.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "support/error.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace {

using Token = Glob::Token;
using Kind = Token::Kind;

bool is_recursive(const Token& t) {
  return t.kind == Kind::RecursivePrefix || t.kind == Kind::RecursiveSuffix ||
         t.kind == Kind::RecursiveZeroOrMore;
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Tokens go to main_, or to the last alternative of group_ while a brace is open; groups are one
// level deep. parse() moves main_ out, so an object serves one parse.
class IgnoreParser {
 public:
  explicit IgnoreParser(std::string_view p) : p_(p) {}

  std::expected<std::vector<Token>, std::string> parse() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\\') {
        if (i_ + 1 >= p_.size()) return std::unexpected("dangling '\\'");
        push_literal(p_[i_ + 1]);
        i_ += 2;
      } else if (c == '?') {
        current().push_back(Token{.kind = Kind::AnyChar});
        ++i_;
      } else if (c == '*') {
        parse_star();
      } else if (c == '[') {
        if (auto r = parse_class(); !r) return std::unexpected(r.error());
      } else if (c == '{') {
        if (group_) return std::unexpected("nested alternate groups are not allowed");
        group_ = Token{.kind = Kind::Alternates};
        group_->alternatives.emplace_back();
        ++i_;
      } else if (c == '}') {
        if (!group_) {
          return std::unexpected(
              "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        }
        main_.push_back(std::move(*group_));
        group_.reset();
        ++i_;
      } else if (c == ',' && group_) {
        group_->alternatives.emplace_back();
        ++i_;
      } else {
        push_literal(c);
        ++i_;
      }
    }
    if (group_) {
      return std::unexpected(
          "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    }
    return std::move(main_);
  }

 private:
  std::vector<Token>& current() { return group_ ? group_->alternatives.back() : main_; }
  void push_literal(char c) { current().push_back(Token{.kind = Kind::Literal, .literal = c}); }
  std::optional<char> peek(std::size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? std::optional<char>(p_[i_ + ahead]) : std::nullopt;
  }

  // "**" is recursive only when it fills a whole path component; elsewhere it acts as a single
  // "*", so "a**b" equals "a*b". At the start it becomes RecursivePrefix, later on
  // RecursiveZeroOrMore before a '/' and RecursiveSuffix at the end. A '/' after a recursive "**"
  // is consumed with it.
  void parse_star() {
    const char prev = i_ > 0 ? p_[i_ - 1] : '\0';  // NUL: at the start
    ++i_;
    if (peek() != '*') {
      current().push_back(Token{.kind = Kind::Star});
      return;
    }
    ++i_;  // the second '*'
    auto& toks = current();
    auto two_stars = [&] { toks.push_back(Token{.kind = Kind::Star}); };
    if (toks.empty()) {
      if (peek() && *peek() != '/') return two_stars();
      if (peek()) ++i_;
      toks.push_back(Token{.kind = Kind::RecursivePrefix});
      return;
    }
    if (prev != '/' && !(group_ && (prev == ',' || prev == '{'))) return two_stars();
    bool is_suffix;
    if (!peek()) {
      is_suffix = true;
    } else if (group_ && (*peek() == ',' || *peek() == '}')) {
      is_suffix = true;
    } else if (*peek() == '/') {
      ++i_;
      is_suffix = false;
    } else {
      return two_stars();
    }
    Token last = std::move(toks.back());
    toks.pop_back();
    if (is_recursive(last)) {
      toks.push_back(std::move(last));
    } else {
      toks.push_back(Token{.kind = is_suffix ? Kind::RecursiveSuffix : Kind::RecursiveZeroOrMore});
    }
  }

  // Reads a class into code-point ranges. For "[a-z]", 'a' adds (a, a), '-' sets in_range and 'z'
  // changes the pair to (a, z). A ']' right after the opening or the negation is a member, as is a
  // '-' in first or last place, and a backslash has no special role.
  std::expected<void, std::string> parse_class() {
    ++i_;  // '['
    Token t{.kind = Kind::Class};
    if (peek() == '!' || peek() == '^') {
      t.negated = true;
      ++i_;
    }
    bool first = true;
    bool in_range = false;
    while (true) {
      if (i_ >= p_.size()) return std::unexpected("unclosed character class; missing ']'");
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      char32_t c = decode_utf8(p_, i_);  // advances i_
      if (c == U'-' && !first && !in_range && peek() && *peek() != ']') {
        in_range = true;
      } else if (in_range) {
        char32_t start = t.ranges.back().first;
        if (start > c) {
          return std::unexpected(
              fmt::format("invalid range; '{}' > '{}'", utf8_of(start), utf8_of(c)));
        }
        t.ranges.back().second = c;
        in_range = false;
      } else {
        t.ranges.emplace_back(c, c);
      }
      first = false;
    }
    current().push_back(std::move(t));
    return {};
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::vector<Token> main_;
  std::optional<Token> group_;
};

std::size_t utf8_len(std::string_view s, std::size_t i) {
  std::size_t j = i;
  decode_utf8(s, j);
  return j > i ? j - i : 1;
}

}  // namespace

// One glob against one path. A state (node, byte) that failed once fails again, so it is
// remembered: every state is tried at most once, which keeps "*a*a*a…b" within nodes × path
// length instead of backtracking through every way of splitting the path, and a branch of
// alternatives costs its own nodes however many groups come before or after it.
class Glob::Run {
 public:
  Run(const Glob& g, std::string_view s) : g_(g), s_(s) {}

  // The table has one row per node plus one for the end, and one column per byte offset including
  // the path's end: with a 3-byte path, node 2 at byte 1 is entry 2 * 4 + 1 = 9. It is allocated
  // here, so step() must be entered through from().
  bool from(std::size_t ni, std::size_t si) {
    const std::size_t key = ni * (s_.size() + 1) + si;
    if (failed_.empty()) failed_.resize((g_.nodes_.size() + 1) * (s_.size() + 1));
    if (failed_[key]) return false;
    if (step(ni, si)) return true;
    // Marked only after step() returns: the Star case tests this same entry on arrival and would
    // reject its own first try if it were set earlier.
    failed_[key] = true;
    return false;
  }

 private:
  bool step(std::size_t ni, std::size_t si) {
    const auto& nodes = g_.nodes_;
    const std::string_view s = s_;
    while (ni < nodes.size()) {
      const Node& node = nodes[ni];
      const Token& tok = node.token;
      switch (tok.kind) {
        case Kind::Literal:
          if (si >= s.size() || s[si] != tok.literal) return false;
          ++si;
          ni = node.next;
          break;
        case Kind::AnyChar:
          if (si >= s.size() || s[si] == '/') return false;
          si += utf8_len(s, si);
          ni = node.next;
          break;
        case Kind::Class: {
          if (si >= s.size() || s[si] == '/') return false;
          std::size_t j = si;
          char32_t c = decode_utf8(s, j);
          if (j == si) j = si + 1;
          bool in = false;
          for (const auto& [lo, hi] : tok.ranges) in = in || (c >= lo && c <= hi);
          if (in == tok.negated) return false;
          si = j;
          ni = node.next;
          break;
        }
        case Kind::Star: {
          // From a start in a name, a "*" reaches the ends from there to the name's end; when
          // none leads on, no later start in that name leads on either. Those starts are
          // marked failed, and a try stops at the first one already marked, so that each
          // start of each "*" is tried once, whichever order they come in.
          const std::size_t row = ni * (s.size() + 1);
          if (failed_[row + si]) return false;
          std::size_t k = si;
          for (;; ++k) {
            if (k > si && failed_[row + k]) break;
            // k == si is the empty match, and the next node is tried at k before the '/' test, so
            // "*" may end just before a slash but not cross it.
            if (from(node.next, k)) return true;
            if (k >= s.size() || s[k] == '/') break;
          }
          for (std::size_t j = si; j <= k; ++j) failed_[row + j] = true;
          return false;
        }
        case Kind::RecursivePrefix:
          // "**" with nothing after it (in some branch) matches everything.
          if (g_.reaches_end_[node.next]) return true;
          if (from(node.next, si)) return true;
          for (std::size_t k = si; k < s.size(); ++k) {
            if (s[k] == '/' && from(node.next, k + 1)) return true;
          }
          return false;
        case Kind::RecursiveSuffix:
          return si < s.size() && s[si] == '/';
        case Kind::RecursiveZeroOrMore:
          if (si >= s.size() || s[si] != '/') return false;
          for (std::size_t k = si; k < s.size(); ++k) {
            if (s[k] == '/' && from(node.next, k + 1)) return true;
          }
          return false;
        case Kind::Alternates:
          // Each branch runs on past the group through its next links, so a branch that fits but
          // whose remainder fails gives way to the following one.
          for (std::size_t b : node.branches) {
            if (from(b, si)) return true;
          }
          return false;
      }
    }
    return si == s.size();
  }

  const Glob& g_;
  std::string_view s_;
  std::vector<bool> failed_;
};

namespace {

std::string_view trim_end_ws(std::string_view s) {
  while (!s.empty()) {
    char c = s.back();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      s.remove_suffix(1);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

// A match goes one call deeper at each "*", "**" and group, any of which may match nothing:
// far more of them than any real pattern holds would run it out of stack.
constexpr std::size_t kMaxNestingNodes = 1024;

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  auto tokens = IgnoreParser(pattern).parse();
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  std::size_t nesting = 0;
  // Counts the tokens whose step() case calls from(); RecursiveSuffix does not, so it is left out.
  // Nodes lead only forward, so this count bounds the depth of the recursion.
  for (const auto& tok : *tokens) {
    if (tok.kind == Kind::Star || tok.kind == Kind::RecursivePrefix ||
        tok.kind == Kind::RecursiveZeroOrMore || tok.kind == Kind::Alternates)
      ++nesting;
    for (const auto& alt : tok.alternatives) {
      for (const auto& t : alt) {
        if (t.kind == Kind::Star || t.kind == Kind::RecursivePrefix ||
            t.kind == Kind::RecursiveZeroOrMore)
          ++nesting;
      }
    }
  }
  if (nesting > kMaxNestingNodes) {
    return std::unexpected(
        fmt::format("more than {} wildcards and groups in one pattern", kMaxNestingNodes));
  }
  Glob g;
  auto add = [&g](const Token& t) {
    g.nodes_.push_back(Node{.token = t, .next = g.nodes_.size() + 1, .branches = {}});
  };
  for (auto& tok : *tokens) {
    if (tok.kind != Kind::Alternates) {
      add(tok);
      continue;
    }
    // Kept as an index, since push_back can move the nodes. For "a{b,}c" the nodes are 0 'a', 1
    // the group, 2 'b', 3 'c': node 2 gets next 3, and the group gets branches 2 and 3, the latter
    // for the empty alternative.
    const std::size_t group = g.nodes_.size();
    g.nodes_.push_back(Node{.token = Token{.kind = Kind::Alternates}, .next = 0, .branches = {}});
    std::vector<std::size_t> open;  // branches and alternative ends that lead past the group
    for (const auto& alt : tok.alternatives) {
      if (alt.empty()) {
        open.push_back(SIZE_MAX);
        continue;
      }
      g.nodes_[group].branches.push_back(g.nodes_.size());
      for (const auto& t : alt) add(t);
      open.push_back(g.nodes_.size() - 1);
    }
    const std::size_t after = g.nodes_.size();
    g.nodes_[group].next = after;
    for (std::size_t end : open) {
      if (end == SIZE_MAX)
        g.nodes_[group].branches.push_back(after);
      else
        g.nodes_[end].next = after;
    }
  }
  // Branches only lead forward, so one pass from the end settles every node.
  g.reaches_end_.assign(g.nodes_.size() + 1, false);
  g.reaches_end_[g.nodes_.size()] = true;
  for (std::size_t i = g.nodes_.size(); i-- > 0;) {
    const Node& n = g.nodes_[i];
    if (n.token.kind != Kind::Alternates) continue;
    for (std::size_t b : n.branches) g.reaches_end_[i] = g.reaches_end_[i] || g.reaches_end_[b];
  }
  return g;
}

bool Glob::matches(std::string_view path) const {
  return Run(*this, path).from(0, 0);
}

std::expected<void, std::string> IgnoreMatcher::add_line(std::string_view line) {
  if (line.starts_with("#")) return {};
  // A trailing escaped space belongs to the pattern, so a line ending in a backslash and a space
  // is not trimmed.
  if (!line.ends_with("\\ ")) line = trim_end_ws(line);
  if (line.empty()) return {};
  const std::string_view original = line;
  Pattern pat;
  // Drops only the backslash: the '!' or '#' left in front is an ordinary literal to the glob
  // parser.
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  } else if (line.starts_with("!")) {
    pat.whitelist = true;
    line.remove_prefix(1);
  }
  bool anchored = false;
  if (line.starts_with("/")) {
    anchored = true;
    line.remove_prefix(1);
  }
  if (line.ends_with("/")) {
    pat.only_dir = true;
    line.remove_suffix(1);
    // "foo\/" would otherwise leave a dangling backslash, which the parser rejects.
    if (line.ends_with("\\")) line.remove_suffix(1);
  }
  std::string actual(line);
  if (!anchored && actual.find('/') == std::string::npos && !actual.starts_with("**/") &&
      actual != "**") {
    actual = "**/" + actual;
  }
  if (actual.ends_with("/**")) actual += "/*";
  auto glob = Glob::compile(actual);
  if (!glob)
    return std::unexpected(fmt::format("error parsing glob '{}': {}", original, glob.error()));
  pat.glob = std::move(*glob);
  patterns_.push_back(std::move(pat));
  return {};
}

// The last matching line wins: after "*.log" and "!keep.log", "keep.log" gives Whitelist. Only the
// path itself is tested, not its parents: with "build/", the directory "build" gives Ignore but
// the file "build/x" gives None.
IgnoreMatcher::Match IgnoreMatcher::matched(std::string_view path, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->only_dir && !is_dir) continue;
    if (it->glob.matches(path)) return it->whitelist ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

// Bad globs are gathered, one per line of the message, rather than ending the parse at the first;
// invalid UTF-8 does end it. Any error discards the matcher.
std::expected<IgnoreMatcher, std::string> parse_ignore_text(std::string_view text,
                                                            std::string_view source) {
  IgnoreMatcher m;
  std::string errors;
  auto add_error = [&](std::size_t line_no, std::string_view cause) {
    if (!errors.empty()) errors += '\n';
    errors += fmt::format("{}: line {}: {}", source, line_no, cause);
  };
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
      add_error(line_no, "stream did not contain valid UTF-8");
      break;
    }
    if (auto r = m.add_line(line); !r) add_error(line_no, r.error());
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return m;
}

std::expected<IgnoreMatcher, std::string> load_ignore_file(const std::filesystem::path& file,
                                                           std::size_t limit) {
  auto text = read_file(file, limit);
  if (!text) return std::unexpected(fmt::format("{}: {}", file.string(), text.error().text()));
  return parse_ignore_text(*text, file.string());
}

}  // namespace qm::support
