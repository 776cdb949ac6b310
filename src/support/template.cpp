/*
 * Compiles and renders a Jinja-like template language whose values behave as Python's do.
 * Compiling normalizes the line breaks, lets the lexer cut the text into tokens and the parser
 * turn these into a tree of statement nodes holding expression trees; rendering walks that tree
 * with a fresh renderer and appends to one string. Inside, the parser and the renderer throw small
 * failure structs with a message and a line, and the public methods turn them into TemplateError
 * values. Filter and test names are checked while parsing, so the renderer counts on meeting known
 * ones. The tree is const once built, and variables set during a render live in the renderer's
 * frames.
 */
#include "support/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "support/crypto.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace qm::support {

std::string TemplateError::text() const {
  return fmt::format("{} (in {}:{})", message, name, line);
}

// A debug form on one line: both strings go through debug_quote, and a kind other than Syntax is
// shown as Render.
std::string TemplateError::debug() const {
  return fmt::format("TemplateError {{ kind: {}, message: {}, name: {}, line: {} }}",
                     kind == Kind::Syntax ? "Syntax" : "Render", debug_quote(message),
                     debug_quote(name), line);
}

namespace {

using Value = TemplateValue;
using Undefined = TemplateValue::Undefined;
using None = TemplateValue::None;
using ListPtr = std::shared_ptr<const TemplateList>;
using DictPtr = std::shared_ptr<const TemplateDict>;

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

// The parser tells tokens apart by type first and text second, so a string literal containing "("
// is never taken for the operator "(". Begin, end and Eof tokens carry empty text.
struct Token {
  Tok type;
  std::string text;  // data, name, decoded string, operator, or the number's digits
  std::size_t line;
};

// The lexer returns this as an error value, while the parser throws it and catches it again in
// parse().
struct SyntaxFailure {
  std::string message;
  std::size_t line;
};

// Returns the number of leading bytes to drop, not the stripped text, so that callers can use it
// both for remove_prefix and for moving an index in the source. It decodes whole code points,
// because Python counts more than ASCII blanks as space.
std::size_t lstrip_python_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_python_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return pos;
}

// Walks backwards one code point at a time: from the last byte it steps back over UTF-8
// continuation bytes (10xxxxxx) to a lead byte and decodes from there. The result is a view into
// `text` and lives only as long as that does.
std::string_view rstrip_python_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = decode_utf8(text, pos);
    // The decoded sequence must end exactly where the kept text ends. If it does not, the tail is
    // no well-formed character, and stripping stops rather than cutting into it.
    if (pos != end || !is_python_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

// Every byte from 0x80 up counts as part of a name, so names written in UTF-8 pass through whole
// without being decoded.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Python's escapes in string literals; an unknown escape stays as written.
std::string decode_string_escapes(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash with nothing after it is copied as it is, which also keeps the read of the next
    // byte below in range.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    // Reads exactly `digits` hex digits after the escape letter at `i`. Only on success does it
    // append the character and move `i`; on failure nothing has changed, so the caller writes the
    // backslash and letter back and the loop copies the rest. Surrogates and values above 0x10FFFF
    // count as failures. For example `\x41` gives "A", while `\x4g` stays as written.
    auto hex = [&](std::size_t digits) -> bool {
      std::uint32_t cp = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        if (i + k >= body.size()) return false;
        const int v = hex_value(static_cast<unsigned char>(body[i + k]));
        if (v < 0) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(v);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      append_utf8(out, cp);
      i += digits;
      return true;
    };
    switch (e) {
      // A backslash before a line break joins the two lines: neither character reaches the result.
      case '\n':
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        if (!hex(2)) out += "\\x";
        break;
      case 'u':
        if (!hex(4)) out += "\\u";
        break;
      case 'U':
        if (!hex(8)) out += "\\U";
        break;
      default:
        // Octal takes one to three digits, the first of them being `e` itself. `\101` gives 1*64 +
        // 0*8 + 1 = 65, which is "A". `i` moves by one less than the digits read because the
        // loop's own increment covers the last one.
        if (e >= '0' && e <= '7') {
          std::uint32_t cp = 0;
          std::size_t k = 0;
          while (k < 3 && i + k < body.size() && body[i + k] >= '0' && body[i + k] <= '7') {
            cp = cp * 8 + static_cast<std::uint32_t>(body[i + k] - '0');
            ++k;
          }
          i += k - 1;
          append_utf8(out, cp);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

// Holds the normalized source and builds the token list in one forward pass. run() moves the
// tokens out and the line counter never goes back, so an object serves for a single run.
class Lexer {
 public:
  explicit Lexer(std::string source) : src_(std::move(source)) {}

  // Alternates between literal text and tags. Each round finds the next tag opener, emits the text
  // before it, and hands the tag to comment(), raw() or tag(), which return the position just
  // after the tag or an error. `strip_next` carries a closing "-" over to the text that follows:
  // in `{{ a -}}  b` the text token becomes "b".
  std::expected<std::vector<Token>, SyntaxFailure> run() {
    std::size_t pos = 0;
    bool strip_next = false;
    while (pos < src_.size()) {
      const std::size_t start = find_tag(pos);
      std::string_view data = std::string_view(src_).substr(pos, start - pos);
      if (strip_next) data.remove_prefix(lstrip_python_space(data));
      // The flag covers just the one stretch of text after the tag, so it is cleared before the
      // next tag may set it again.
      strip_next = false;
      if (start == src_.size()) {
        emit_data(data, pos);
        break;
      }
      // find_tag only stops at a brace that has a character after it, so this read is in range.
      const char kind = src_[start + 1];
      std::size_t p = start + 2;
      // Only "-" strips the text before the tag. A "+" is skipped as well but leaves the text
      // alone.
      const bool strip_before = p < src_.size() && src_[p] == '-';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
      if (strip_before) data = rstrip_python_space(data);
      // The text must be emitted before the tag's line is asked for, because line_at cannot go
      // back: the other way round the text token would get the line of the tag.
      emit_data(data, pos);
      const std::size_t tag_line = line_at(start);
      if (kind == '#') {
        auto end = comment(p, strip_next);
        if (!end) return std::unexpected(SyntaxFailure{"missing end of comment tag", tag_line});
        // Just the `%` form can open a raw section, so `{{ raw }}` remains an ordinary variable.
        pos = *end;
      } else if (kind == '%' && is_raw(p)) {
        auto end = raw(p, strip_next);
        if (!end) return std::unexpected(SyntaxFailure{"missing end of raw directive", tag_line});
        pos = *end;
      } else {
        auto end = tag(kind == '{', p, strip_next);
        if (!end) return std::unexpected(end.error());
        pos = *end;
      }
    }
    // The parser relies on the list ending in Eof: it is never empty, and looking or stepping
    // ahead stops at this token.
    tokens_.push_back(Token{Tok::Eof, "", line_at(src_.size())});
    return std::move(tokens_);
  }

 private:
  // Returns the position of the next `{{`, `{%` or `{#`, or the size of the source when there is
  // none. A lone "{" is ordinary text, and so is one that is the very last character.
  std::size_t find_tag(std::size_t pos) const {
    for (;;) {
      const std::size_t at = src_.find('{', pos);
      if (at == std::string::npos || at + 1 >= src_.size()) return src_.size();
      const char c = src_[at + 1];
      if (c == '{' || c == '%' || c == '#') return at;
      pos = at + 1;
    }
  }

  // Returns the line, counted from 1, of `pos`. For a position behind the counter it returns the
  // line already reached, so callers must ask in source order. In exchange the whole source is
  // counted only once.
  std::size_t line_at(std::size_t pos) {
    // Lines are counted incrementally; positions only move forward.
    while (line_pos_ < pos && line_pos_ < src_.size()) {
      if (src_[line_pos_] == '\n') ++line_;
      ++line_pos_;
    }
    return line_;
  }

  void emit_data(std::string_view data, std::size_t pos) {
    // Text that is empty, or that stripping has emptied, leaves no token, so the parser never sees
    // an empty Data token.
    if (data.empty()) return;
    tokens_.push_back(Token{Tok::Data, std::string(data), line_at(pos)});
  }

  std::size_t skip_ws(std::size_t p) const {
    return p + lstrip_python_space(std::string_view(src_).substr(p));
  }

  // After "{%" and its optional sign: whether the tag is `raw`.
  bool is_raw(std::size_t p) const {
    p = skip_ws(p);
    if (src_.compare(p, 3, "raw") != 0) return false;
    p = skip_ws(p + 3);
    // Requiring the closing tag right after the word keeps names that merely begin with "raw" out
    // of this path: for `{% rawx %}` the comparison meets "x" and fails.
    return src_.compare(p, 2, "%}") == 0 || src_.compare(p, 3, "-%}") == 0 ||
           src_.compare(p, 3, "+%}") == 0;
  }

  std::optional<std::size_t> comment(std::size_t p, bool& strip_next) {
    const std::size_t end = src_.find("#}", p);
    if (end == std::string::npos) return std::nullopt;
    // `p` lies after the opening sign, and `end > p` keeps that sign from counting twice: in
    // `{#-#}` the single "-" strips the text before the comment but not the text after it.
    strip_next = end > p && src_[end - 1] == '-';
    return end + 2;
  }

  // Emits everything up to the matching endraw tag as one text token, so that `{% raw %}{{ x }}{%
  // endraw %}` yields the text "{{ x }}". is_raw must have accepted the same position first: the
  // fixed steps over "raw" and the closing tag check nothing themselves. Returns nothing when no
  // endraw tag follows.
  std::optional<std::size_t> raw(std::size_t p, bool& strip_next) {
    p = skip_ws(p) + 3;
    p = skip_ws(p);
    bool strip_content_start = false;
    // This "-" belongs to the end of the opening tag and strips the start of the content. The "-"
    // of the endraw tag's opening strips the end of the content, and the one at its close strips
    // the text after it.
    if (src_[p] == '-') strip_content_start = true;
    if (src_[p] == '-' || src_[p] == '+') ++p;
    p += 2;
    const std::size_t content = p;
    for (std::size_t at = src_.find("{%", p); at != std::string::npos;
         at = src_.find("{%", at + 1)) {
      std::size_t q = at + 2;
      const bool strip_content_end = q < src_.size() && src_[q] == '-';
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
      q = skip_ws(q);
      // A `{%` that does not begin a complete endraw tag is part of the content. The search then
      // resumes one character further on.
      if (src_.compare(q, 6, "endraw") != 0) continue;
      q = skip_ws(q + 6);
      bool strip_after = false;
      if (src_.compare(q, 3, "-%}") == 0) {
        strip_after = true;
        q += 3;
      } else if (src_.compare(q, 3, "+%}") == 0) {
        q += 3;
      } else if (src_.compare(q, 2, "%}") == 0) {
        q += 2;
      } else {
        continue;
      }
      std::string_view body = std::string_view(src_).substr(content, at - content);
      if (strip_content_start) body.remove_prefix(lstrip_python_space(body));
      if (strip_content_end) body = rstrip_python_space(body);
      emit_data(body, content);
      strip_next = strip_after;
      return q;
    }
    return std::nullopt;
  }

  // Splits the inside of one `{{ }}` or `{% %}` into tokens, the begin and end tokens included,
  // and returns the position after the closing tag. `strip_next` is only ever raised here, so the
  // caller has to pass it in cleared.
  std::expected<std::size_t, SyntaxFailure> tag(bool variable, std::size_t p, bool& strip_next) {
    const std::size_t begin_line = line_at(p);
    tokens_.push_back(Token{variable ? Tok::VarBegin : Tok::BlockBegin, "", begin_line});
    std::vector<char> balance;
    for (;;) {
      p = skip_ws(p);
      if (p >= src_.size()) {
        return std::unexpected(
            SyntaxFailure{variable ? "unexpected end of template, expected end of print statement"
                                   : "unexpected end of template, expected end of statement block",
                          line_at(p)});
      }
      const std::size_t line = line_at(p);
      // The closing tag is recognized only outside brackets. In `{{ {'a': {}} }}` the first "}}"
      // closes two dict literals: with "{" still on the stack each "}" is read as an operator, and
      // only the last "}}" ends the tag.
      if (balance.empty()) {
        const std::string_view close = variable ? "}}" : "%}";
        // This test has to come before the operators, or the "-" of "-}}" would be read as a minus
        // sign.
        if (src_[p] == '-' && src_.compare(p + 1, 2, close) == 0) {
          tokens_.push_back(Token{variable ? Tok::VarEnd : Tok::BlockEnd, "", line});
          strip_next = true;
          return p + 3;
        }
        if (!variable && src_[p] == '+' && src_.compare(p + 1, 2, close) == 0) {
          tokens_.push_back(Token{Tok::BlockEnd, "", line});
          return p + 3;
        }
        if (src_.compare(p, 2, close) == 0) {
          tokens_.push_back(Token{variable ? Tok::VarEnd : Tok::BlockEnd, "", line});
          return p + 2;
        }
      }
      const unsigned char c = static_cast<unsigned char>(src_[p]);
      if (is_digit(static_cast<char>(c))) {
        p = number(p, line);
        continue;
      }
      if (is_name_start(c)) {
        std::size_t q = p;
        while (q < src_.size() && is_name_char(static_cast<unsigned char>(src_[q]))) ++q;
        tokens_.push_back(Token{Tok::Name, src_.substr(p, q - p), line});
        p = q;
        continue;
      }
      if (c == '\'' || c == '"') {
        // A backslash moves the scan two characters on, so an escaped quote does not end the
        // string. That step can jump past the end of the source, which the check below reports as
        // an unterminated string.
        std::size_t q = p + 1;
        while (q < src_.size() && src_[q] != static_cast<char>(c)) q += src_[q] == '\\' ? 2 : 1;
        if (q >= src_.size()) {
          return std::unexpected(SyntaxFailure{"unexpected end of string", line});
        }
        tokens_.push_back(
            Token{Tok::String,
                  decode_string_escapes(std::string_view(src_).substr(p + 1, q - p - 1)), line});
        p = q + 1;
        continue;
      }
      // Pairs are tried before single characters, since otherwise `<=` would split into "<" and
      // "=". Some operators accepted here, such as `*` and `//`, have no rule in the parser, which
      // then reports them as unexpected tokens.
      static constexpr std::string_view two[] = {"//", "**", "==", "!=", ">=", "<="};
      bool matched = false;
      for (auto op : two) {
        if (src_.compare(p, 2, op) == 0) {
          tokens_.push_back(Token{Tok::Op, std::string(op), line});
          p += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      static constexpr std::string_view one = "+-/*%~[](){}><=.:|,;";
      if (one.find(static_cast<char>(c)) != std::string_view::npos) {
        if (c == '(' || c == '[' || c == '{') balance.push_back(static_cast<char>(c));
        if (c == ')' || c == ']' || c == '}') {
          // Each closing bracket must match the latest one still open, so `(]` is refused here
          // with the line of the bracket, before the parser runs.
          const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
          if (balance.empty() || balance.back() != want) {
            return std::unexpected(SyntaxFailure{fmt::format("unexpected '{}'", char(c)), line});
          }
          balance.pop_back();
        }
        tokens_.push_back(Token{Tok::Op, std::string(1, static_cast<char>(c)), line});
        ++p;
        continue;
      }
      // Decodes the whole code point so that the message shows a complete character and not its
      // first byte.
      std::size_t q = p;
      const char32_t cp = decode_utf8(src_, q);
      std::string shown;
      append_utf8(shown, cp);
      return std::unexpected(SyntaxFailure{fmt::format("unexpected character '{}'", shown), line});
    }
  }

  // Digits with optional underscores between them, an optional fraction and exponent.
  std::size_t number(std::size_t p, std::size_t line) {
    // Copies digits from `q` on into `out` and returns the position after them. An underscore is
    // dropped only between two digits, so `1_000` gives "1000", and the underscore in `1_` is left
    // for the next token.
    auto digits = [&](std::size_t q, std::string& out) {
      while (q < src_.size()) {
        if (is_digit(src_[q])) {
          out += src_[q++];
        } else if (src_[q] == '_' && q + 1 < src_.size() && is_digit(src_[q + 1]) && !out.empty()) {
          ++q;
        } else {
          break;
        }
      }
      return q;
    };
    std::string text;
    std::size_t q = digits(p, text);
    bool is_float = false;
    // The point belongs to the number only if a digit follows it; otherwise it stays behind as an
    // operator.
    if (q + 1 < src_.size() && src_[q] == '.' && is_digit(src_[q + 1])) {
      text += '.';
      q = digits(q + 1, text);
      is_float = true;
    }
    // The exponent is first read through a second index and taken over only once a digit is found.
    // In `2e3` it becomes part of a float, while `2em` gives the integer 2 followed by the name
    // "em".
    if (q < src_.size() && (src_[q] == 'e' || src_[q] == 'E')) {
      std::size_t r = q + 1;
      std::string exp = "e";
      if (r < src_.size() && (src_[r] == '+' || src_[r] == '-')) exp += src_[r++];
      if (r < src_.size() && is_digit(src_[r])) {
        std::string ds;
        r = digits(r, ds);
        text += exp + ds;
        q = r;
        is_float = true;
      }
    }
    tokens_.push_back(Token{is_float ? Tok::Float : Tok::Int, text, line});
    return q;
  }

  std::string src_;
  std::vector<Token> tokens_;
  std::size_t line_ = 1;
  std::size_t line_pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct Expr {
  enum class Kind {
    Const,
    Name,
    List,
    Dict,
    Attr,
    Item,
    Neg,
    Pos,
    Add,
    Sub,
    Concat,
    Compare,
    Not,
    And,
    Or,
    Cond,
    Filter,
    Test,
  };
  Kind kind = Kind::Const;
  std::size_t line = 0;
  Value value;                       // Const
  std::string name;                  // Name, Attr, Filter, Test
  std::vector<Expr> args;            // operands, elements, filter arguments
  std::vector<std::string> ops;      // Compare operators
  std::vector<std::string> kwnames;  // Filter keyword names, parallel to the tail of args
  bool negated = false;              // Test with "not"
};

}  // namespace

// A statement with its nested bodies. An else branch has no flag of its own: it exists when
// `bodies` has one entry more than the conditions of an If, or a second entry in a For.
struct Template::Node {
  enum class Kind { Text, Output, If, For, Set, SetBlock };
  Kind kind = Kind::Text;
  std::size_t line = 0;
  std::string text;                       // Text
  std::vector<Expr> exprs;                // Output: one; If: conditions; For: iterable; Set: value
  std::vector<std::vector<Node>> bodies;  // If: one per condition, then else; For: body, else
  std::vector<std::string> targets;       // For, Set, SetBlock
};

namespace {

using Node = Template::Node;

// A name listed here is accepted by the parser and must have its own branch in Renderer::filter,
// where whatever is not matched earlier runs as "join".
const std::set<std::string, std::less<>> kFilters = {"replace", "trim", "upper",  "lower",
                                                     "default", "d",    "indent", "join"};
// As with the filters, Renderer::eval names only the first two tests and treats a remaining name
// as "none".
const std::set<std::string, std::less<>> kTests = {"defined", "undefined", "none"};

std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Data:
      return "template data";
    case Tok::VarBegin:
      return "begin of print statement";
    case Tok::VarEnd:
      return "end of print statement";
    case Tok::BlockBegin:
      return "begin of statement block";
    case Tok::BlockEnd:
      return "end of statement block";
    case Tok::Name:
      return fmt::format("'{}'", t.text);
    case Tok::String:
      return "string";
    case Tok::Int:
      return "integer";
    case Tok::Float:
      return "float";
    case Tok::Op:
      return fmt::format("'{}'", t.text);
    case Tok::Eof:
      return "end of template";
  }
  return "token";
}

// A recursive descent parser with one method per precedence level. From loosest to tightest:
// inline if, or, and, not, comparisons, + and -, ~, unary signs, then filters and tests, then
// attribute and item access. Each method leaves the cursor on the first token it did not use.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  std::expected<std::vector<Node>, SyntaxFailure> parse() {
    try {
      auto body = subparse({});
      return body;
    } catch (SyntaxFailure& f) {
      return std::unexpected(std::move(f));
    }
  }

 private:
  // Parse failures unwind to parse() and become a value there; nothing escapes this file.
  [[noreturn]] void fail(std::string message, std::size_t line) const {
    throw SyntaxFailure{std::move(message), line};
  }

  const Token& cur() const { return toks_[pos_]; }
  // Looking ahead is clamped to the last token, Eof, so it needs no range check at the call sites.
  const Token& peek(std::size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  // Returns a copy of the current token and steps on, but stays on Eof for good once there. No
  // loop can therefore run off the end of the list.
  Token next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }

  void expect_op(std::string_view op) {
    if (!is_op(op))
      fail(fmt::format("expected token '{}', got {}", op, describe(cur())), cur().line);
    next();
  }
  void expect(Tok type, std::string_view what) {
    if (cur().type != type)
      fail(fmt::format("expected {}, got {}", what, describe(cur())), cur().line);
    next();
  }
  std::string expect_name() {
    if (cur().type != Tok::Name)
      fail(fmt::format("expected a name, got {}", describe(cur())), cur().line);
    return next().text;
  }

  // Parses statements until a block whose name is in `end_tags`. It consumes that block's opening
  // and returns with the tag name as the current token, which the caller must read or skip before
  // expecting the block's end. An empty list marks the top level, where only Eof ends the body.
  std::vector<Node> subparse(const std::vector<std::string_view>& end_tags) {
    std::vector<Node> body;
    for (;;) {
      // The reference stays usable after next(), because stepping moves the index and leaves the
      // token list as it is.
      const Token& t = cur();
      switch (t.type) {
        case Tok::Data:
          body.push_back(Node{Node::Kind::Text, t.line, t.text, {}, {}, {}});
          next();
          break;
        case Tok::VarBegin: {
          next();
          Node n{Node::Kind::Output, t.line, {}, {}, {}, {}};
          n.exprs.push_back(expression(true));
          expect(Tok::VarEnd, "end of print statement");
          body.push_back(std::move(n));
          break;
        }
        case Tok::BlockBegin: {
          const Token& tag = peek();
          if (tag.type == Tok::Name &&
              std::find(end_tags.begin(), end_tags.end(), tag.text) != end_tags.end()) {
            next();
            return body;
          }
          next();
          statement(body, end_tags);
          break;
        }
        case Tok::Eof:
          if (!end_tags.empty()) {
            // The last entry of `end_tags` is the one named in messages.
            fail(fmt::format("unexpected end of template, expected '{}'", end_tags.back()), t.line);
          }
          return body;
        default:
          fail(fmt::format("unexpected {}", describe(t)), t.line);
      }
    }
  }

  void statement(std::vector<Node>& body, const std::vector<std::string_view>& end_tags) {
    const Token t = cur();
    if (t.type != Tok::Name) fail(fmt::format("tag name expected, got {}", describe(t)), t.line);
    if (t.text == "if") return if_statement(body);
    if (t.text == "for") return for_statement(body);
    if (t.text == "set") return set_statement(body);
    if (end_tags.empty()) fail(fmt::format("unknown tag '{}'", t.text), t.line);
    fail(fmt::format("unknown tag '{}', expected '{}'", t.text, end_tags.back()), t.line);
  }

  void if_statement(std::vector<Node>& body) {
    Node n{Node::Kind::If, cur().line, {}, {}, {}, {}};
    next();
    for (;;) {
      // Parsing without the inline form leaves a following `if` in place, so it is reported as a
      // token out of place instead of being read as part of the condition.
      n.exprs.push_back(expression(false));
      expect(Tok::BlockEnd, "end of statement block");
      n.bodies.push_back(subparse({"elif", "else", "endif"}));
      const std::string tag = next().text;
      // Another `elif` goes round again and adds a condition together with its body, which keeps
      // `exprs` and `bodies` in step. Only the else body below has no condition.
      if (tag == "elif") continue;
      if (tag == "else") {
        expect(Tok::BlockEnd, "end of statement block");
        n.bodies.push_back(subparse({"endif"}));
        next();
      }
      break;
    }
    expect(Tok::BlockEnd, "end of statement block");
    body.push_back(std::move(n));
  }

  void for_statement(std::vector<Node>& body) {
    Node n{Node::Kind::For, cur().line, {}, {}, {}, {}};
    next();
    const bool paren = is_op("(");
    if (paren) next();
    n.targets.push_back(expect_name());
    while (is_op(",")) {
      next();
      // Allows a comma after the last name: `in`, or a closing parenthesis, then ends the list.
      if (cur().type != Tok::Name || cur().text == "in") break;
      n.targets.push_back(expect_name());
    }
    if (paren) expect_op(")");
    if (!is_name("in")) fail(fmt::format("expected 'in', got {}", describe(cur())), cur().line);
    next();
    // The inline form is switched off so that in `for x in xs if x` the `if` remains as the next
    // token and gets the specific message below.
    n.exprs.push_back(expression(false));
    if (is_name("if") || is_name("recursive")) {
      fail(fmt::format("unsupported '{}' in a for loop", cur().text), cur().line);
    }
    expect(Tok::BlockEnd, "end of statement block");
    n.bodies.push_back(subparse({"endfor", "else"}));
    if (next().text == "else") {
      expect(Tok::BlockEnd, "end of statement block");
      n.bodies.push_back(subparse({"endfor"}));
      next();
    }
    expect(Tok::BlockEnd, "end of statement block");
    body.push_back(std::move(n));
  }

  void set_statement(std::vector<Node>& body) {
    // The token after the name picks the form: `{% set x = 1 %}` evaluates an expression, while
    // `{% set x %}text{% endset %}` captures the rendered body as a string.
    const std::size_t line = cur().line;
    next();
    const std::string target = expect_name();
    if (is_op("=")) {
      next();
      Node n{Node::Kind::Set, line, {}, {}, {}, {target}};
      n.exprs.push_back(expression(true));
      expect(Tok::BlockEnd, "end of statement block");
      body.push_back(std::move(n));
      return;
    }
    expect(Tok::BlockEnd, "end of statement block");
    Node n{Node::Kind::SetBlock, line, {}, {}, {}, {target}};
    n.bodies.push_back(subparse({"endset"}));
    next();
    expect(Tok::BlockEnd, "end of statement block");
    body.push_back(std::move(n));
  }

  Expr make(Expr::Kind kind, std::size_t line) {
    Expr e;
    e.kind = kind;
    e.line = line;
    return e;
  }

  // Builds the Python form `a if b else c` as a Cond with the arguments [b, a, c], the test first.
  // The else part recurses, so `a if b else c if d else e` groups as `a if b else (c if d else
  // e)`. Without an else there are just two arguments. `with_cond` false leaves any `if` unread
  // for the caller.
  Expr expression(bool with_cond) {
    Expr e = or_expr();
    while (with_cond && is_name("if")) {
      const std::size_t line = next().line;
      Expr cond = make(Expr::Kind::Cond, line);
      Expr test = or_expr();
      cond.args.push_back(std::move(test));
      cond.args.push_back(std::move(e));
      if (is_name("else")) {
        next();
        cond.args.push_back(expression(true));
      }
      e = std::move(cond);
    }
    return e;
  }

  Expr or_expr() {
    Expr left = and_expr();
    // Looping rather than recursing groups to the left: `a or b or c` becomes Or(Or(a, b), c).
    while (is_name("or")) {
      Expr e = make(Expr::Kind::Or, next().line);
      e.args.push_back(std::move(left));
      e.args.push_back(and_expr());
      left = std::move(e);
    }
    return left;
  }

  Expr and_expr() {
    Expr left = not_expr();
    while (is_name("and")) {
      Expr e = make(Expr::Kind::And, next().line);
      e.args.push_back(std::move(left));
      e.args.push_back(not_expr());
      left = std::move(e);
    }
    return left;
  }

  Expr not_expr() {
    // Stands above the comparisons, so `not a == b` negates the result of the comparison and not
    // `a`.
    if (is_name("not")) {
      Expr e = make(Expr::Kind::Not, next().line);
      e.args.push_back(not_expr());
      return e;
    }
    return compare();
  }

  // Collects a whole chain into one node: `1 < x < 5` gives the operands [1, x, 5] and the
  // operators ["<", "<"]. With no operator the single operand is returned unwrapped.
  Expr compare() {
    Expr first = math1();
    Expr e = make(Expr::Kind::Compare, first.line);
    e.args.push_back(std::move(first));
    for (;;) {
      if (cur().type == Tok::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == ">" ||
           cur().text == "<=" || cur().text == ">=")) {
        e.ops.push_back(next().text);
      } else if (is_name("in")) {
        next();
        e.ops.push_back("in");
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        next();
        next();
        e.ops.push_back("not in");
      } else {
        break;
      }
      e.args.push_back(math1());
    }
    if (e.ops.empty()) return std::move(e.args.front());
    return e;
  }

  Expr math1() {
    Expr left = concat();
    while (is_op("+") || is_op("-")) {
      const Token op = next();
      Expr e = make(op.text == "+" ? Expr::Kind::Add : Expr::Kind::Sub, op.line);
      e.args.push_back(std::move(left));
      e.args.push_back(concat());
      left = std::move(e);
    }
    return left;
  }

  // `~` binds tighter than + and -: `1 + 2 ~ 3` is read as 1 + (2 ~ 3). All operands of a run of
  // `~` go into one node.
  Expr concat() {
    Expr first = unary(true);
    if (!is_op("~")) return first;
    Expr e = make(Expr::Kind::Concat, first.line);
    e.args.push_back(std::move(first));
    while (is_op("~")) {
      next();
      e.args.push_back(unary(true));
    }
    return e;
  }

  Expr unary(bool with_filter) {
    Expr node;
    if (is_op("-") || is_op("+")) {
      const Token op = next();
      node = make(op.text == "-" ? Expr::Kind::Neg : Expr::Kind::Pos, op.line);
      // The operand of a sign is parsed without filters, and filters are applied to the signed
      // value: `-x|trim` trims the negated value, whereas in `-x.y` the attribute is taken before
      // the sign.
      node.args.push_back(unary(false));
    } else {
      node = primary();
    }
    node = postfix(std::move(node));
    if (with_filter) node = filters(std::move(node));
    return node;
  }

  Expr primary() {
    const Token t = cur();
    switch (t.type) {
      case Tok::Name: {
        next();
        Expr e = make(Expr::Kind::Const, t.line);
        if (t.text == "true" || t.text == "True") {
          e.value = Value(true);
        } else if (t.text == "false" || t.text == "False") {
          e.value = Value(false);
        } else if (t.text == "none" || t.text == "None") {
          e.value = Value(None{});
        } else {
          e.kind = Expr::Kind::Name;
          e.name = t.text;
        }
        return e;
      }
      case Tok::String: {
        std::string s;
        while (cur().type == Tok::String) s += next().text;
        Expr e = make(Expr::Kind::Const, t.line);
        e.value = Value(std::move(s));
        return e;
      }
      case Tok::Int: {
        next();
        Expr e = make(Expr::Kind::Const, t.line);
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        // The sign is no part of the literal, so the digits alone must fit in 64 signed bits.
        if (ec != std::errc()) fail("integer literal out of range", t.line);
        e.value = Value(v);
        return e;
      }
      case Tok::Float: {
        next();
        Expr e = make(Expr::Kind::Const, t.line);
        double v = 0;
        std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        e.value = Value(v);
        return e;
      }
      case Tok::Op:
        if (t.text == "(") {
          next();
          Expr e = expression(true);
          // Parentheses only group. The comma is caught here for the sake of a clear message.
          if (is_op(",")) fail("tuples are not supported", cur().line);
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          next();
          Expr e = make(Expr::Kind::List, t.line);
          while (!is_op("]")) {
            // The comma is expected before every element but the first, and the second check for
            // the bracket lets `[1, 2,]` end after a comma.
            if (!e.args.empty()) expect_op(",");
            if (is_op("]")) break;
            e.args.push_back(expression(true));
          }
          next();
          return e;
        }
        if (t.text == "{") {
          next();
          Expr e = make(Expr::Kind::Dict, t.line);
          while (!is_op("}")) {
            // Keys and values go into the same list by turns, so it is empty only before the first
            // pair and always even in length at this point.
            if (!e.args.empty()) expect_op(",");
            if (is_op("}")) break;
            e.args.push_back(expression(true));
            expect_op(":");
            e.args.push_back(expression(true));
          }
          next();
          return e;
        }
        break;
      default:
        break;
    }
    fail(fmt::format("unexpected {}", describe(t)), t.line);
  }

  // Wraps `node` once for every access that follows it, so `a.b[0]` becomes Item(Attr(a, "b"), 0).
  // A number after the point is an item access too: `a.0` equals `a[0]`.
  Expr postfix(Expr node) {
    for (;;) {
      if (is_op(".")) {
        const std::size_t line = next().line;
        if (cur().type == Tok::Name) {
          Expr e = make(Expr::Kind::Attr, line);
          e.name = next().text;
          e.args.push_back(std::move(node));
          node = std::move(e);
        } else if (cur().type == Tok::Int) {
          Expr e = make(Expr::Kind::Item, line);
          e.args.push_back(std::move(node));
          Expr key = make(Expr::Kind::Const, line);
          std::int64_t v = 0;
          std::from_chars(cur().text.data(), cur().text.data() + cur().text.size(), v);
          next();
          key.value = Value(v);
          e.args.push_back(std::move(key));
          node = std::move(e);
        } else {
          fail(fmt::format("expected name or number, got {}", describe(cur())), cur().line);
        }
      } else if (is_op("[")) {
        const std::size_t line = next().line;
        Expr e = make(Expr::Kind::Item, line);
        e.args.push_back(std::move(node));
        e.args.push_back(expression(true));
        if (is_op(":") || is_op(",")) fail("slices are not supported", cur().line);
        expect_op("]");
        node = std::move(e);
      } else if (is_op("(")) {
        fail("calls are not supported", cur().line);
      } else {
        return node;
      }
    }
  }

  // Applies filters and tests from left to right, each wrapping the result so far: `x|trim|upper`
  // becomes upper(trim(x)). These bind tighter than `not` and the comparisons, so `not x is
  // defined` negates the test.
  Expr filters(Expr node) {
    for (;;) {
      if (is_op("|")) {
        const std::size_t line = next().line;
        Expr e = make(Expr::Kind::Filter, line);
        e.name = expect_name();
        if (!kFilters.contains(e.name)) fail(fmt::format("no filter named '{}'", e.name), line);
        e.args.push_back(std::move(node));
        if (is_op("(")) {
          next();
          // A separate flag is needed because `args` already holds the filtered value and is never
          // empty here.
          bool first = true;
          while (!is_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (is_op(")")) break;
            // Only a name directly followed by "=" starts a keyword argument. Positional ones are
            // refused after it, which keeps keyword values at the tail of `args`, where
            // Renderer::bind looks for them.
            if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
              e.kwnames.push_back(next().text);
              next();
              e.args.push_back(expression(true));
            } else {
              if (!e.kwnames.empty())
                fail("positional argument after keyword argument", cur().line);
              e.args.push_back(expression(true));
            }
          }
          next();
        }
        node = std::move(e);
        // Lets an access follow a filter's result, as in `x|join(',')[0]`.
        node = postfix(std::move(node));
      } else if (is_name("is")) {
        const std::size_t line = next().line;
        Expr e = make(Expr::Kind::Test, line);
        if (is_name("not")) {
          next();
          e.negated = true;
        }
        e.name = expect_name();
        if (!kTests.contains(e.name)) fail(fmt::format("no test named '{}'", e.name), line);
        if (is_op("(")) fail(fmt::format("the test '{}' takes no arguments", e.name), line);
        e.args.push_back(std::move(node));
        node = std::move(e);
      } else if (is_op("(")) {
        fail("calls are not supported", cur().line);
      } else {
        return node;
      }
    }
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Values

struct RenderFailure {
  std::string message;
  std::size_t line;
};

// The numbers are the positions of the alternatives in the value's variant, and `default` stands
// for the dict. Reordering or adding alternatives there means changing this switch too.
const char* type_name(const Value& v) {
  switch (v.data.index()) {
    case 0:
      return "Undefined";
    case 1:
      return "NoneType";
    case 2:
      return "bool";
    case 3:
      return "int";
    case 4:
      return "float";
    case 5:
      return "str";
    case 6:
      return "list";
    default:
      return "dict";
  }
}

bool is_undefined(const Value& v) {
  return std::holds_alternative<Undefined>(v.data);
}
const std::string* as_string(const Value& v) {
  return std::get_if<std::string>(&v.data);
}

// Numbers as Python sees them: a bool is an int.
std::optional<std::int64_t> as_int(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.data)) return *b ? 1 : 0;
  if (auto* i = std::get_if<std::int64_t>(&v.data)) return *i;
  return std::nullopt;
}
std::optional<double> as_number(const Value& v) {
  if (auto i = as_int(v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v.data)) return *d;
  return std::nullopt;
}

// Python's repr of a float: the shortest round-trip digits, scientific below 1e-4 and from
// 1e16 on.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same value.
  // The mantissa's digits and the exponent are then taken apart and laid out afresh.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const std::size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // For 0.00015 the digits are "15" and the exponent is -4, so three zeros go between the point
    // and the digits.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // The number of digits before the point. 1234.5 has the digits "12345" and exponent 3, so the
    // point falls after four of them. 100.0 has just the digit "1" with exponent 2, gets two zeros
    // added, and ends in ".0" to remain visibly a float.
    const auto point = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= point) {
      out = digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return neg ? "-" + out : out;
}

std::string to_str(const Value& v);

// Python's repr, used for values inside lists and dicts and in messages: strings are quoted and
// escaped, while to_str gives them bare. Thus `['a']` prints with its quotes but 'a' alone
// without.
std::string repr(const Value& v) {
  if (auto* s = as_string(v)) {
    const bool has_single = s->find('\'') != std::string::npos;
    const bool has_double = s->find('"') != std::string::npos;
    // Double quotes are chosen only when they avoid escaping: "it's" is put in double quotes, but
    // a text with both kinds gets single quotes and its single quotes are escaped.
    const char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    for (std::size_t pos = 0; pos < s->size();) {
      const char32_t c = decode_utf8(*s, pos);
      if (c == '\\')
        out += "\\\\";
      else if (c == static_cast<char32_t>(q))
        out += fmt::format("\\{}", q);
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad)
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      else
        append_utf8(out, c);
    }
    out += q;
    return out;
  }
  if (is_undefined(v)) return "Undefined";
  return to_str(v);
}

// The text a value gives when printed by `{{ }}`. An undefined value prints as nothing, and
// containers print their elements through repr, which calls back here for everything but strings
// and undefined values.
std::string to_str(const Value& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Undefined>)
          return "";
        else if constexpr (std::is_same_v<T, None>)
          return "None";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>)
          return float_repr(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, ListPtr>) {
          std::string out = "[";
          for (std::size_t i = 0; i < x->size(); ++i) {
            if (i) out += ", ";
            out += repr((*x)[i]);
          }
          return out + "]";
        } else {
          std::string out = "{";
          for (std::size_t i = 0; i < x->size(); ++i) {
            if (i) out += ", ";
            out += repr((*x)[i].first) + ": " + repr((*x)[i].second);
          }
          return out + "}";
        }
      },
      v.data);
}

// Python's truth rules: undefined, None, false, zero and empty strings, lists and dicts are false,
// and the rest is true.
bool truthy(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>)
          return false;
        else if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
          return x != 0;
        else if constexpr (std::is_same_v<T, std::string>)
          return !x.empty();
        else
          return !x->empty();
      },
      v.data);
}

// Numbers are compared across types before the type check, so `1 == 1.0` and `true == 1` hold.
// Beyond that, values of different types are unequal and never an error. Undefined values equal
// each other whatever their hints.
bool equal(const Value& a, const Value& b) {
  if (auto x = as_number(a)) {
    if (auto y = as_number(b)) {
      auto xi = as_int(a), yi = as_int(b);
      // Two integers are compared as integers because a double cannot hold every 64-bit value:
      // above 2^53 neighbouring integers could otherwise look equal.
      if (xi && yi) return *xi == *yi;
      return *x == *y;
    }
    return false;
  }
  if (a.data.index() != b.data.index()) return false;
  if (is_undefined(a) || std::holds_alternative<None>(a.data)) return true;
  if (auto* s = as_string(a)) return *s == *as_string(b);
  if (auto* l = std::get_if<ListPtr>(&a.data)) {
    const auto& r = *std::get<ListPtr>(b.data);
    if ((*l)->size() != r.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
      if (!equal((**l)[i], r[i])) return false;
    return true;
  }
  const auto& l = *std::get<DictPtr>(a.data);
  const auto& r = *std::get<DictPtr>(b.data);
  if (l.size() != r.size()) return false;
  // Sizes are already equal and the order of entries does not matter, so every key of one side is
  // searched for in the other.
  for (const auto& [k, val] : l) {
    auto it = std::find_if(r.begin(), r.end(), [&](const auto& p) { return equal(p.first, k); });
    if (it == r.end() || !equal(it->second, val)) return false;
  }
  return true;
}

// Dict literals keep the last value of a repeated key at the first key's place, as Python does.
void dict_put(TemplateDict& d, Value key, Value value) {
  // Keys match by equal(), so `{1: 'a', true: 'b'}` ends as a single entry with key 1 and value
  // 'b'. The search is linear because the dict is a list of pairs in insertion order.
  for (auto& [k, v] : d) {
    if (equal(k, key)) {
      v = std::move(value);
      return;
    }
  }
  d.emplace_back(std::move(key), std::move(value));
}

// Splits into one string per code point by copying the source bytes instead of encoding anew, so
// joining the pieces gives back exactly the input.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    decode_utf8(s, pos);
    out.push_back(s.substr(start, pos - start));
  }
  return out;
}

// Carries the state of one render. The variables are held by reference and must outlive the
// object. `frames_` is a stack of scopes: the first lasts for the whole render, and each loop
// iteration adds one on top.
class Renderer {
 public:
  Renderer(const TemplateVars& vars) : vars_(vars) { frames_.emplace_back(); }

  void render(const std::vector<Node>& body, std::string& out) {
    for (const Node& n : body) node(n, out);
  }

 private:
  [[noreturn]] void fail(std::string message, std::size_t line) const {
    throw RenderFailure{std::move(message), line};
  }

  // `v` must hold an undefined value; its hint, for a plain variable the name, goes into the
  // message.
  [[noreturn]] void undefined_error(const Value& v, std::size_t line) const {
    const auto& u = std::get<Undefined>(v.data);
    fail(fmt::format("'{}' is undefined", u.hint), line);
  }

  void node(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        break;
      case Node::Kind::Output:
        out += to_str(eval(n.exprs[0]));
        break;
      case Node::Kind::If:
        // Conditions are evaluated in turn and only until the first true one, so later ones cannot
        // fail once a branch is taken.
        for (std::size_t i = 0; i < n.exprs.size(); ++i) {
          if (truthy(eval(n.exprs[i]))) {
            render(n.bodies[i], out);
            return;
          }
        }
        if (n.bodies.size() > n.exprs.size()) render(n.bodies.back(), out);
        break;
      case Node::Kind::For:
        for_loop(n, out);
        break;
      case Node::Kind::Set:
        // Assigns in the innermost scope. A loop iteration has its own, so a variable set in a
        // loop body is gone in the next round and after the loop. An `if` opens none, so what it
        // sets stays visible after it.
        frames_.back()[n.targets[0]] = eval(n.exprs[0]);
        break;
      case Node::Kind::SetBlock: {
        // The body is rendered into its own string and so adds nothing to the output. The name is
        // assigned only once the body is complete, so inside it an earlier value is still seen.
        std::string captured;
        render(n.bodies[0], captured);
        frames_.back()[n.targets[0]] = Value(std::move(captured));
        break;
      }
    }
  }

  // Gives the items a loop, an unpacking or `join` goes through: list elements, dict keys in
  // order, or the code points of a string. Undefined gives no items, while numbers, bools and None
  // are an error.
  std::vector<Value> iterate(const Value& v, std::size_t line) {
    std::vector<Value> items;
    if (auto* l = std::get_if<ListPtr>(&v.data)) return **l;
    if (auto* d = std::get_if<DictPtr>(&v.data)) {
      for (const auto& [k, val] : **d) items.push_back(k);
      return items;
    }
    if (auto* s = as_string(v)) {
      for (auto& c : code_points(*s)) items.emplace_back(std::move(c));
      return items;
    }
    if (is_undefined(v)) return items;
    fail(fmt::format("'{}' object is not iterable", type_name(v)), line);
  }

  void for_loop(const Node& n, std::string& out) {
    const std::vector<Value> items = iterate(eval(n.exprs[0]), n.line);
    if (items.empty()) {
      // The else body runs only when there were no items, in the enclosing scope and without a
      // `loop` variable.
      if (n.bodies.size() > 1) render(n.bodies[1], out);
      return;
    }
    const auto length = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < length; ++i) {
      std::map<std::string, Value, std::less<>> frame;
      const Value& item = items[static_cast<std::size_t>(i)];
      if (n.targets.size() == 1) {
        frame[n.targets[0]] = item;
      } else {
        // Several targets take the item apart with the same rules as a loop, and the number of
        // parts must match exactly. `for a, b in ['xy']` gives a = 'x' and b = 'y'.
        const auto parts = iterate(item, n.line);
        if (parts.size() != n.targets.size()) {
          fail(parts.size() < n.targets.size()
                   ? fmt::format("not enough values to unpack (expected {}, got {})",
                                 n.targets.size(), parts.size())
                   : fmt::format("too many values to unpack (expected {})", n.targets.size()),
               n.line);
        }
        for (std::size_t k = 0; k < parts.size(); ++k) frame[n.targets[k]] = parts[k];
      }
      // With three items, the first round has index 1, index0 0, revindex 3 and revindex0 2, with
      // first true and last false.
      TemplateDict loop;
      loop.emplace_back(Value("index"), Value(i + 1));
      loop.emplace_back(Value("index0"), Value(i));
      loop.emplace_back(Value("revindex"), Value(length - i));
      loop.emplace_back(Value("revindex0"), Value(length - i - 1));
      loop.emplace_back(Value("first"), Value(i == 0));
      loop.emplace_back(Value("last"), Value(i == length - 1));
      loop.emplace_back(Value("length"), Value(length));
      // The depth counts recursive loops, which the parser refuses, so it is the same in every
      // loop, nested ones included.
      loop.emplace_back(Value("depth"), Value(Value::Data(std::int64_t{1})));
      loop.emplace_back(Value("depth0"), Value(Value::Data(std::int64_t{0})));
      // Stored after the targets, so a target that is itself named "loop" is replaced by this
      // value.
      frame["loop"] = Value(Value::Data(std::make_shared<const TemplateDict>(std::move(loop))));
      // If the body throws, this frame is not popped. That does no harm because the exception ends
      // the render and the renderer goes with it.
      frames_.push_back(std::move(frame));
      render(n.bodies[0], out);
      frames_.pop_back();
    }
  }

  Value lookup(const std::string& name) const {
    // Searches from the innermost scope outwards and only then the caller's variables, so a name
    // set in the template hides a variable of the same name. An unknown name is no error yet: it
    // gives an undefined value that remembers the name.
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (auto f = it->find(name); f != it->end()) return f->second;
    }
    if (auto v = vars_.find(name); v != vars_.end()) return v->second;
    return Value(Undefined{name});
  }

  // A missing key or an index out of range gives an undefined value, while indexing something
  // undefined fails at once. Keys of a dict are matched with equal(), so 1 finds a key 1.0.
  Value item(const Value& obj, const Value& key, std::size_t line) {
    if (is_undefined(obj)) undefined_error(obj, line);
    if (auto* d = std::get_if<DictPtr>(&obj.data)) {
      for (const auto& [k, v] : **d)
        if (equal(k, key)) return v;
    } else if (auto idx = as_int(key); idx && !std::holds_alternative<bool>(key.data)) {
      auto pick = [&](std::int64_t size) -> std::optional<std::size_t> {
        // Negative indexes count from the end: with three elements -1 becomes 2, and -4 becomes
        // -1, which is out of range.
        const std::int64_t i = *idx < 0 ? *idx + size : *idx;
        if (i < 0 || i >= size) return std::nullopt;
        return static_cast<std::size_t>(i);
      };
      if (auto* l = std::get_if<ListPtr>(&obj.data)) {
        if (auto i = pick(static_cast<std::int64_t>((*l)->size()))) return (**l)[*i];
      } else if (auto* s = as_string(obj)) {
        // Strings are indexed by code point and not by byte, so the result is always a whole
        // character.
        auto cps = code_points(*s);
        if (auto i = pick(static_cast<std::int64_t>(cps.size()))) return Value(cps[*i]);
      }
    }
    return Value(Undefined{fmt::format("{} object has no element {}", type_name(obj), repr(key))});
  }

  // Computes the value of an expression by recursing into `args`. Undefined values pass through
  // most kinds unharmed, while attribute and item access, signs, + and -, and ordering turn them
  // into errors.
  Value eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Const:
        return e.value;
      case Expr::Kind::Name:
        return lookup(e.name);
      case Expr::Kind::List: {
        TemplateList items;
        for (const auto& a : e.args) items.push_back(eval(a));
        return Value(std::move(items));
      }
      case Expr::Kind::Dict: {
        TemplateDict d;
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          Value k = eval(e.args[i]);
          // Lists and dicts are refused as keys, as Python does for lack of a hash.
          if (std::holds_alternative<ListPtr>(k.data) || std::holds_alternative<DictPtr>(k.data)) {
            fail(fmt::format("unhashable type: '{}'", type_name(k)), e.line);
          }
          dict_put(d, std::move(k), eval(e.args[i + 1]));
        }
        return Value(Value::Data(std::make_shared<const TemplateDict>(std::move(d))));
      }
      case Expr::Kind::Attr: {
        Value obj = eval(e.args[0]);
        // One missing step is tolerated, two are not: with `a` an empty dict, `a.b` prints as
        // nothing, but `a.b.c` fails because `a.b` is already undefined.
        if (is_undefined(obj)) undefined_error(obj, e.line);
        if (std::holds_alternative<DictPtr>(obj.data)) {
          Value v = item(obj, Value(e.name), e.line);
          if (!is_undefined(v)) return v;
        }
        return Value(
            Undefined{fmt::format("{} object has no attribute '{}'", type_name(obj), e.name)});
      }
      case Expr::Kind::Item:
        return item(eval(e.args[0]), eval(e.args[1]), e.line);
      case Expr::Kind::Neg:
      case Expr::Kind::Pos: {
        Value v = eval(e.args[0]);
        if (is_undefined(v)) undefined_error(v, e.line);
        const bool neg = e.kind == Expr::Kind::Neg;
        if (auto i = as_int(v)) {
          // The smallest 64-bit integer has no positive counterpart, so negating it would
          // overflow.
          if (neg && *i == std::numeric_limits<std::int64_t>::min())
            fail("integer overflow", e.line);
          return Value(neg ? -*i : *i);
        }
        if (auto* d = std::get_if<double>(&v.data)) return Value(neg ? -*d : *d);
        fail(fmt::format("bad operand type for unary {}: '{}'", neg ? '-' : '+', type_name(v)),
             e.line);
      }
      case Expr::Kind::Add:
      case Expr::Kind::Sub:
        return arith(e);
      case Expr::Kind::Concat: {
        std::string out;
        for (const auto& a : e.args) out += to_str(eval(a));
        return Value(std::move(out));
      }
      case Expr::Kind::Compare:
        return compare(e);
      case Expr::Kind::Not:
        return Value(!truthy(eval(e.args[0])));
      case Expr::Kind::And: {
        Value l = eval(e.args[0]);
        // `and` and `or` return one of the operands and not a bool, and evaluate the right one
        // only when needed. So `name or 'guest'` gives the name itself when it is not empty.
        return truthy(l) ? eval(e.args[1]) : l;
      }
      case Expr::Kind::Or: {
        Value l = eval(e.args[0]);
        return truthy(l) ? l : eval(e.args[1]);
      }
      case Expr::Kind::Cond:
        if (truthy(eval(e.args[0]))) return eval(e.args[1]);
        if (e.args.size() > 2) return eval(e.args[2]);
        return Value(Undefined{"inline if-expression without else"});
      case Expr::Kind::Filter:
        return filter(e);
      case Expr::Kind::Test: {
        Value v = eval(e.args[0]);
        bool r = false;
        if (e.name == "defined")
          r = !is_undefined(v);
        else if (e.name == "undefined")
          r = is_undefined(v);
        else
          r = std::holds_alternative<None>(v.data);
        return Value(e.negated ? !r : r);
      }
    }
    return Value();
  }

  // Evaluates both sides before checking either. Two integers stay exact and fail on overflow; a
  // float on either side makes the result a float. Strings and lists can be added to their own
  // kind only and not subtracted.
  Value arith(const Expr& e) {
    Value l = eval(e.args[0]);
    Value r = eval(e.args[1]);
    if (is_undefined(l)) undefined_error(l, e.line);
    if (is_undefined(r)) undefined_error(r, e.line);
    const bool add = e.kind == Expr::Kind::Add;
    auto li = as_int(l), ri = as_int(r);
    if (li && ri) {
      std::int64_t out = 0;
      const bool overflow =
          add ? __builtin_add_overflow(*li, *ri, &out) : __builtin_sub_overflow(*li, *ri, &out);
      if (overflow) fail("integer overflow", e.line);
      return Value(out);
    }
    auto ln = as_number(l), rn = as_number(r);
    if (ln && rn) return Value(add ? *ln + *rn : *ln - *rn);
    if (add) {
      if (as_string(l) && as_string(r)) return Value(*as_string(l) + *as_string(r));
      auto* ll = std::get_if<ListPtr>(&l.data);
      auto* rl = std::get_if<ListPtr>(&r.data);
      if (ll && rl) {
        // Copies the left list before appending, because lists are shared between values and
        // constant.
        TemplateList out = **ll;
        out.insert(out.end(), (*rl)->begin(), (*rl)->end());
        return Value(std::move(out));
      }
    }
    fail(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", add ? '+' : '-',
                     type_name(l), type_name(r)),
         e.line);
  }

  // -1, 0 or 1; fails where Python refuses to order the two.
  int order(const Value& l, const Value& r, const std::string& op, std::size_t line) {
    if (is_undefined(l)) undefined_error(l, line);
    if (is_undefined(r)) undefined_error(r, line);
    auto ln = as_number(l), rn = as_number(r);
    if (ln && rn) {
      auto li = as_int(l), ri = as_int(r);
      if (li && ri) return *li < *ri ? -1 : *li > *ri ? 1 : 0;
      return *ln < *rn ? -1 : *ln > *rn ? 1 : 0;
    }
    if (as_string(l) && as_string(r)) {
      // Strings are compared byte by byte, which for UTF-8 is the same as the order of the code
      // points.
      const int c = as_string(l)->compare(*as_string(r));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    auto* ll = std::get_if<ListPtr>(&l.data);
    auto* rl = std::get_if<ListPtr>(&r.data);
    if (ll && rl) {
      const auto& a = **ll;
      const auto& b = **rl;
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // The first unequal pair decides, so [1, 9] comes before [2, 0]. Equal pairs are skipped
        // without being ordered, so equal elements that have no order, such as None, cause no
        // error. If one list is the start of the other, the shorter comes first.
        if (!equal(a[i], b[i])) return order(a[i], b[i], op, line);
      }
      return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    fail(fmt::format("'{}' not supported between instances of '{}' and '{}'", op, type_name(l),
                     type_name(r)),
         line);
  }

  // Strings look for a substring, so an empty needle is always found; lists look for an equal
  // element and dicts for a key. An undefined container holds nothing, while other types fail.
  bool contains(const Value& container, const Value& needle, std::size_t line) {
    if (auto* s = as_string(container)) {
      auto* n = as_string(needle);
      if (!n) {
        fail(
            fmt::format("'in <string>' requires string as left operand, not {}", type_name(needle)),
            line);
      }
      return s->find(*n) != std::string::npos;
    }
    if (auto* l = std::get_if<ListPtr>(&container.data)) {
      return std::any_of((*l)->begin(), (*l)->end(),
                         [&](const Value& v) { return equal(v, needle); });
    }
    if (auto* d = std::get_if<DictPtr>(&container.data)) {
      return std::any_of((*d)->begin(), (*d)->end(),
                         [&](const auto& p) { return equal(p.first, needle); });
    }
    if (is_undefined(container)) return false;
    fail(fmt::format("argument of type '{}' is not iterable", type_name(container)), line);
  }

  Value compare(const Expr& e) {
    Value left = eval(e.args[0]);
    bool result = true;
    // Each operand is evaluated at most once and serves as the right side of one operator and the
    // left side of the next. `1 < 3 < 2` tests 1 < 3, then 3 < 2, and gives false. The first false
    // link ends the chain, leaving later operands unevaluated.
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
      Value right = eval(e.args[i + 1]);
      const std::string& op = e.ops[i];
      if (op == "==")
        result = equal(left, right);
      else if (op == "!=")
        result = !equal(left, right);
      else if (op == "in")
        result = contains(right, left, e.line);
      else if (op == "not in")
        result = !contains(right, left, e.line);
      else {
        const int c = order(left, right, op, e.line);
        result = op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0;
      }
      if (!result) return Value(false);
      left = std::move(right);
    }
    return Value(result);
  }

  // Binds a filter's arguments by position and by keyword, as a Python call would.
  std::vector<std::optional<Value>> bind(const Expr& e, const std::vector<std::string>& params) {
    // The result has one slot per parameter, empty where nothing was passed; the filter itself
    // decides what an empty slot means. For `x|replace('a', new='b')` there are three args and one
    // keyword, so 3 - 1 - 1 = 1 is positional: 'a' fills slot 0 and 'b' slot 1.
    std::vector<std::optional<Value>> out(params.size());
    const std::size_t positional = e.args.size() - 1 - e.kwnames.size();
    if (positional > params.size()) {
      fail(fmt::format("filter '{}' takes at most {} arguments", e.name, params.size()), e.line);
    }
    for (std::size_t i = 0; i < positional; ++i) out[i] = eval(e.args[1 + i]);
    for (std::size_t k = 0; k < e.kwnames.size(); ++k) {
      auto it = std::find(params.begin(), params.end(), e.kwnames[k]);
      if (it == params.end()) {
        fail(fmt::format("filter '{}' got an unexpected keyword argument '{}'", e.name,
                         e.kwnames[k]),
             e.line);
      }
      const auto idx = static_cast<std::size_t>(it - params.begin());
      if (out[idx]) {
        fail(fmt::format("filter '{}' got multiple values for argument '{}'", e.name, e.kwnames[k]),
             e.line);
      }
      out[idx] = eval(e.args[1 + positional + k]);
    }
    return out;
  }

  std::string require_string(const Value& v, std::size_t line) {
    if (is_undefined(v)) undefined_error(v, line);
    if (auto* s = as_string(v)) return *s;
    fail(fmt::format("expected a string, got '{}'", type_name(v)), line);
  }

  Value filter(const Expr& e) {
    Value v = eval(e.args[0]);
    const std::string& f = e.name;
    if (f == "upper" || f == "lower") {
      // The result is not needed: with no parameters to bind, the call refuses any argument.
      bind(e, {});
      return Value(f == "upper" ? to_upper(to_str(v)) : to_lower(to_str(v)));
    }
    if (f == "trim") {
      auto args = bind(e, {"chars"});
      std::string s = to_str(v);
      if (!args[0] || std::holds_alternative<None>(args[0]->data)) {
        std::string_view sv = rstrip_python_space(s);
        sv.remove_prefix(lstrip_python_space(sv));
        return Value(std::string(sv));
      }
      // Both the text and the set are split into code points, so a character of several bytes is
      // matched whole and never cut apart. `'xxaxx'|trim('x')` gives 'a', and a text made only of
      // such characters becomes empty.
      const auto set = code_points(require_string(*args[0], e.line));
      auto cps = code_points(s);
      auto in_set = [&](const std::string& c) {
        return std::find(set.begin(), set.end(), c) != set.end();
      };
      std::size_t b = 0, end = cps.size();
      while (b < end && in_set(cps[b])) ++b;
      while (end > b && in_set(cps[end - 1])) --end;
      std::string out;
      for (std::size_t i = b; i < end; ++i) out += cps[i];
      return Value(std::move(out));
    }
    if (f == "replace") {
      auto args = bind(e, {"old", "new", "count"});
      if (!args[0] || !args[1]) fail("filter 'replace' needs the old and the new text", e.line);
      const std::string s = to_str(v), old = to_str(*args[0]), repl = to_str(*args[1]);
      // A negative count means no limit, and 0 replaces nothing.
      std::int64_t count = -1;
      if (args[2] && !std::holds_alternative<None>(args[2]->data)) {
        auto c = as_int(*args[2]);
        if (!c)
          fail(fmt::format("'{}' object cannot be interpreted as an integer", type_name(*args[2])),
               e.line);
        count = *c;
      }
      std::string out;
      // Python puts the new text before each character and at the end when the old text is empty:
      // 'ab' with '-' becomes '-a-b-', and with a count of 1 it becomes '-ab'. The search loop
      // further down cannot serve here, since an empty match would never move it forward.
      if (old.empty()) {
        auto cps = code_points(s);
        std::int64_t done = 0;
        for (std::size_t i = 0; i <= cps.size(); ++i) {
          if (count < 0 || done < count) {
            out += repl;
            ++done;
          }
          if (i < cps.size()) out += cps[i];
        }
        return Value(std::move(out));
      }
      std::size_t pos = 0;
      std::int64_t done = 0;
      while (count < 0 || done < count) {
        const std::size_t at = s.find(old, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos);
        out += repl;
        // The search goes on behind the match, so inserted text is never searched again. 'aaa'
        // with 'a' to 'b' and count 2 gives 'bba'.
        pos = at + old.size();
        ++done;
      }
      out.append(s, pos);
      return Value(std::move(out));
    }
    if (f == "default" || f == "d") {
      auto args = bind(e, {"default_value", "boolean"});
      const bool boolean = args[1] && truthy(*args[1]);
      // By default only an undefined value is replaced, so `0|default('x')` stays 0; with
      // `boolean` true each false value is replaced as well and the result is 'x'.
      if (is_undefined(v) || (boolean && !truthy(v))) return args[0] ? *args[0] : Value("");
      return v;
    }
    if (f == "indent") {
      auto args = bind(e, {"width", "first", "blank"});
      std::string s = require_string(v, e.line);
      std::string indention;
      if (!args[0]) {
        indention = "    ";
      } else if (auto* w = as_string(*args[0])) {
        indention = *w;
      } else if (auto n = as_int(*args[0])) {
        indention = std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, *n)), ' ');
      } else {
        fail(fmt::format("can't multiply sequence by non-int of type '{}'", type_name(*args[0])),
             e.line);
      }
      const bool first = args[1] && truthy(*args[1]);
      const bool blank = args[2] && truthy(*args[2]);
      // The extra line break keeps a trailing one alive, since split_lines drops breaks and gives
      // no empty last line. "a\n" becomes "a\n\n" and splits into "a" and "", which the joining
      // below turns back into "a\n".
      s += "\n";
      const auto lines = split_lines(s);
      std::string rv;
      if (blank) {
        // With `blank` empty lines are indented too; in the other branch they get only their line
        // break. Either way the first line is left alone here, so 'a\nb' with width 2 gives 'a\n
        // b'.
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i) rv += "\n" + indention;
          rv += lines[i];
        }
      } else {
        rv = lines.empty() ? std::string() : lines[0];
        if (lines.size() > 1) {
          rv += "\n";
          for (std::size_t i = 1; i < lines.size(); ++i) {
            if (i > 1) rv += "\n";
            if (!lines[i].empty()) rv += indention;
            rv += lines[i];
          }
        }
      }
      if (first) rv = indention + rv;
      return Value(std::move(rv));
    }
    // join
    auto args = bind(e, {"d", "attribute"});
    // Other names have returned by now, so only `join` arrives here. None counts as not given.
    if (args[1] && !std::holds_alternative<None>(args[1]->data)) {
      fail("filter 'join' does not support the attribute argument", e.line);
    }
    const std::string sep = args[0] ? to_str(*args[0]) : std::string();
    std::string out;
    bool first = true;
    for (const auto& item : iterate(v, e.line)) {
      if (!first) out += sep;
      first = false;
      out += to_str(item);
    }
    return Value(std::move(out));
  }

  // Python's str.splitlines: the line breaks are dropped.
  static std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t start = pos;
      const char32_t c = decode_utf8(s, pos);
      const bool brk = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d ||
                       c == 0x1e || c == 0x85 || c == 0x2028 || c == 0x2029;
      // Ordinary characters are copied as source bytes, and a break ends the current line even
      // when that line is empty.
      if (!brk) {
        current.append(s, start, pos - start);
        continue;
      }
      // "\r\n" counts as one break.
      if (c == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
      lines.push_back(std::move(current));
      current.clear();
    }
    // Text after the last break is a line of its own, but nothing is added when the text ends in a
    // break: "a\n" gives one line and an empty text gives none.
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
  }

  const TemplateVars& vars_;
  std::vector<std::map<std::string, Value, std::less<>>> frames_;
};

// Line breaks of any kind read as "\n", and one trailing line break is dropped.
std::string normalize_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += source[i];
    }
  }
  // Only one break is dropped, so a template ending in two keeps the first in its output. By now
  // "\r\n" is a single "\n" and is dropped as one.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::expected<Template, TemplateError> Template::compile(std::string_view source,
                                                         std::string name) {
  // The tokens own copies of their text, so nothing refers to the normalized source once this
  // temporary lexer is gone.
  auto tokens = Lexer(normalize_source(source)).run();
  if (!tokens) {
    return std::unexpected(TemplateError{TemplateError::Kind::Syntax,
                                         "syntax error: " + tokens.error().message, name,
                                         tokens.error().line});
  }
  auto body = Parser(std::move(*tokens)).parse();
  if (!body) {
    return std::unexpected(TemplateError{TemplateError::Kind::Syntax,
                                         "syntax error: " + body.error().message, name,
                                         body.error().line});
  }
  // The tree is shared and const: copies of a template can use the same one, and renders do not
  // alter it.
  return Template(std::move(name), std::make_shared<const std::vector<Node>>(std::move(*body)));
}

std::expected<std::string, TemplateError> Template::render(const TemplateVars& vars) const {
  std::string out;
  try {
    // Each call gets its own renderer, so variables set in one render do not reach the next. When
    // it fails, the output gathered so far is dropped and only the error is returned.
    Renderer(vars).render(*body_, out);
  } catch (RenderFailure& f) {
    return std::unexpected(
        TemplateError{TemplateError::Kind::Render, std::move(f.message), name_, f.line});
  }
  return out;
}

}  // namespace qm::support
