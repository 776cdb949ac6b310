/*
 * Turns template source into a flat list of tokens ending in Eof, or into the first syntax failure
 * with its line. The main loop alternates between plain text, kept as Data tokens, and tags; a
 * comment is skipped, a raw section becomes Data, and any other tag is split into names, numbers,
 * strings and operators between a begin and an end token. Each tag handler returns the position
 * where text resumes and passes on, through a shared flag, whether that text loses its leading
 * whitespace. Strings are decoded while lexing, but integers stay as normalized digits until
 * int_literal converts them.
 */
#include "support/template/lexer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "support/crypto.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {
namespace {

// Returns how many bytes of whitespace lead the text, not the stripped text, so callers can use it
// both to cut a view and to advance an offset. It counts whole characters: a space of three UTF-8
// bytes adds 3.
std::size_t lstrip_python_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_python_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return pos;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to find where the last character starts,
// then decodes it forwards. If the decoded character does not end exactly at `end`, the bytes are
// malformed and are kept.
std::string_view rstrip_python_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = decode_utf8(text, pos);
    if (pos != end || !is_python_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

// Every byte from 0x80 up counts as part of a name, so names outside ASCII are taken bytewise,
// without decoding.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Python's escapes in string literals; an unknown escape stays as written, a malformed one
// is an error.
std::expected<std::string, std::string> decode_string_escapes(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash that is the last byte has nothing to escape and is copied as it is.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    // Reads exactly `digits` hex digits after the escape letter at `i` and appends one character.
    // It returns the error text, or nullopt on success; only success moves `i`, to the last digit,
    // and the loop's own increment then steps past it.
    auto hex = [&](std::size_t digits) -> std::optional<std::string> {
      std::uint32_t cp = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        const int v = i + k < body.size() ? hex_value(static_cast<unsigned char>(body[i + k])) : -1;
        if (v < 0)
          return digits == 2   ? "truncated \\xXX escape"
                 : digits == 4 ? "truncated \\uXXXX escape"
                               : "truncated \\UXXXXXXXX escape";
        // Eight hex digits just fill 32 bits, so this cannot overflow before the range check
        // below.
        cp = cp * 16 + static_cast<std::uint32_t>(v);
      }
      if (cp > 0x10FFFF) return "illegal Unicode character";
      // The output is UTF-8, which has no surrogates (Python's str has them, alone).
      if (cp >= 0xD800 && cp <= 0xDFFF) return "a surrogate cannot be written as UTF-8";
      i += digits;
      append_utf8(out, cp);
      return std::nullopt;
    };
    std::optional<std::string> error;
    switch (e) {
      // A backslash before a newline joins the two lines: neither character is written.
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
        error = hex(2);
        break;
      case 'u':
        error = hex(4);
        break;
      case 'U':
        error = hex(8);
        break;
      case 'N': {
        // With `i` on the N, the brace is at i + 1 and the name starts at i + 2, so a closing
        // brace found at i + 2 means an empty name.
        const std::size_t close = body.find('}', i);
        if (i + 1 >= body.size() || body[i + 1] != '{' || close == std::string_view::npos ||
            close == i + 2)
          return std::unexpected(std::string("malformed \\N character escape"));
        const auto cp = char_from_name(body.substr(i + 2, close - i - 2));
        if (!cp) return std::unexpected(std::string("unknown Unicode character name"));
        append_utf8(out, *cp);
        i = close;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t cp = 0;
          std::size_t k = 0;
          // Takes up to three octal digits, the first being `e` itself: \101 gives 65, the letter
          // A, and \1012 gives A followed by 2. Values above 127 are written as UTF-8 characters,
          // not as single bytes.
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
    if (error) return std::unexpected(std::move(*error));
  }
  return out;
}

// Good for one run only: the position counters never go back and run() moves the tokens out.
class Lexer {
 public:
  explicit Lexer(std::string source) : src_(std::move(source)) {}

  std::expected<std::vector<Token>, SyntaxFailure> run() {
    std::size_t pos = 0;
    // Carries a closing '-' over to the text after that tag; it is used up by the next chunk, even
    // an empty one.
    bool strip_next = false;
    while (pos < src_.size()) {
      const std::size_t start = find_tag(pos);
      std::string_view data = std::string_view(src_).substr(pos, start - pos);
      if (strip_next) data.remove_prefix(lstrip_python_space(data));
      strip_next = false;
      if (start == src_.size()) {
        emit_data(data, pos);
        break;
      }
      // find_tag returns a position short of the end only when a second tag character follows, so
      // this index is in range.
      const char kind = src_[start + 1];
      std::size_t p = start + 2;
      const bool strip_before = p < src_.size() && src_[p] == '-';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
      // Only '-' strips the text before the tag; a '+' is skipped above and changes nothing here.
      if (strip_before) data = rstrip_python_space(data);
      // The text goes out before the tag's line is asked for, because line_at cannot go back to an
      // earlier position.
      emit_data(data, pos);
      const std::size_t tag_line = line_at(start);
      if (kind == '#') {
        auto end = comment(p, strip_next);
        if (!end) return std::unexpected(SyntaxFailure{"missing end of comment tag", tag_line});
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
    tokens_.push_back(Token{Tok::Eof, "", line_at(src_.size())});
    return std::move(tokens_);
  }

 private:
  // Returns the source's size when no tag is left, which run() takes as the end. A lone brace is
  // passed over one byte at a time, so in "{a{{" the tag is found at 2.
  std::size_t find_tag(std::size_t pos) const {
    for (;;) {
      const std::size_t at = src_.find('{', pos);
      if (at == std::string::npos || at + 1 >= src_.size()) return src_.size();
      const char c = src_[at + 1];
      if (c == '{' || c == '%' || c == '#') return at;
      pos = at + 1;
    }
  }

  // Asking for a position before the furthest one already counted gives the line of that furthest
  // one, so callers must ask in source order.
  std::size_t line_at(std::size_t pos) {
    // Lines are counted incrementally; positions only move forward.
    while (line_pos_ < pos && line_pos_ < src_.size()) {
      if (src_[line_pos_] == '\n') ++line_;
      ++line_pos_;
    }
    return line_;
  }

  // `pos` is where the chunk began before stripping, so the token's line is that of the unstripped
  // text. Empty chunks give no token.
  void emit_data(std::string_view data, std::size_t pos) {
    if (data.empty()) return;
    tokens_.push_back(Token{Tok::Data, std::string(data), line_at(pos)});
  }

  std::size_t skip_ws(std::size_t p) const {
    return p + lstrip_python_space(std::string_view(src_).substr(p));
  }

  // After "{%" and its optional sign: whether the tag is `raw`.
  bool is_raw(std::size_t p) const {
    p = skip_ws(p);
    // compare() clips its length at the end of the source, so a short remainder just fails to
    // match; it needs only p <= size, which skip_ws keeps.
    if (src_.compare(p, 3, "raw") != 0) return false;
    p = skip_ws(p + 3);
    return src_.compare(p, 2, "%}") == 0 || src_.compare(p, 3, "-%}") == 0;
  }

  std::optional<std::size_t> comment(std::size_t p, bool& strip_next) {
    // A comment opened at the very end of the template is an empty one.
    if (p == src_.size()) return p;
    const std::size_t end = src_.find("#}", p);
    if (end == std::string::npos) return std::nullopt;
    // The end > p test matters for "{#-#}": the caller has already consumed that '-' as the
    // opening sign, so it must not count as a closing one too.
    strip_next = end > p && src_[end - 1] == '-';
    return end + 2;
  }

  // Requires that is_raw(p) returned true: the fixed steps over "raw" and "%}" are not checked
  // again. Returns the position after the endraw tag, or nullopt if there is none.
  std::optional<std::size_t> raw(std::size_t p, bool& strip_next) {
    p = skip_ws(p) + 3;
    p = skip_ws(p);
    const bool strip_content_start = src_[p] == '-';
    if (strip_content_start) ++p;
    p += 2;
    const std::size_t content = p;
    for (std::size_t at = src_.find("{%", p); at != std::string::npos;
         at = src_.find("{%", at + 1)) {
      std::size_t q = at + 2;
      const bool strip_content_end = q < src_.size() && src_[q] == '-';
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
      q = skip_ws(q);
      // Any other tag inside the section is plain text, so the search goes on from the next "{%".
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

  // Emits the begin token, then one token per pass until the closing delimiter, and returns the
  // position after it. Keywords come out as ordinary Name tokens.
  std::expected<std::size_t, SyntaxFailure> tag(bool variable, std::size_t p, bool& strip_next) {
    const std::size_t begin_line = line_at(p);
    tokens_.push_back(Token{variable ? Tok::VarBegin : Tok::BlockBegin, "", begin_line});
    // Brackets still open. The closing delimiter is looked for only when this is empty, so in {{
    // {'a': {'b': 1}} }} the first two closing braces end the dicts and the last two end the tag.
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
      if (balance.empty()) {
        const std::string_view close = variable ? "}}" : "%}";
        // Tried before the operators, or the '-' of "-}}" would come out as a minus sign.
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
        std::size_t q = p + 1;
        while (q < src_.size() && src_[q] != static_cast<char>(c)) q += src_[q] == '\\' ? 2 : 1;
        if (q >= src_.size()) {
          return std::unexpected(SyntaxFailure{"unexpected end of string", line});
        }
        auto text = decode_string_escapes(std::string_view(src_).substr(p + 1, q - p - 1));
        if (!text) return std::unexpected(SyntaxFailure{std::move(text.error()), line});
        tokens_.push_back(Token{Tok::String, std::move(*text), line});
        p = q + 1;
        continue;
      }
      // Two-character operators go before the single ones, so "//" is not read as two divisions.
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
        // A closer must match the most recent opener; "(]" fails here, as does a closer with
        // nothing open.
        if (c == ')' || c == ']' || c == '}') {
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
      std::size_t q = p;
      const char32_t cp = decode_utf8(src_, q);
      std::string shown;
      append_utf8(shown, cp);
      return std::unexpected(SyntaxFailure{fmt::format("unexpected character '{}'", shown), line});
    }
  }

  // Digits of `base` from `q`, single underscores allowed before each (`lead`) or only
  // between them; appends the digits to `out` and returns where they end.
  std::size_t digit_run(std::size_t q, int base, bool lead, std::string& out) const {
    // Letters map to 10 and up, in either case, so base 16 takes a to f; 99 is above any base used
    // here.
    auto is_base_digit = [&](char c) {
      const auto u = static_cast<unsigned char>(c);
      const int v = std::isdigit(u) ? c - '0' : std::isalpha(u) ? std::tolower(u) - 'a' + 10 : 99;
      return v < base;
    };
    while (q < src_.size()) {
      // The underscore is stepped over but not copied: "1_000" gives "1000". It must be followed
      // by a digit, so "1__0" and "1_" both end after the 1.
      const bool under = src_[q] == '_' && (lead || !out.empty());
      const std::size_t at = under ? q + 1 : q;
      if (at >= src_.size() || !is_base_digit(src_[at])) break;
      out += src_[at];
      q = at + 1;
    }
    return q;
  }

  // jinja2's number literals: a float has a fraction or an exponent (and is never read right
  // after a dot, where a number is an index); an integer is binary, octal or hexadecimal
  // after 0b, 0o or 0x, or decimal without leading zeros; underscores may separate digits.
  std::size_t number(std::size_t p, std::size_t line) {
    // Keeps "a.1.2" as two indexes, 1 and 2, where the float branch would have read 1.2.
    const bool after_dot = p > 0 && src_[p - 1] == '.';
    if (!after_dot) {
      std::string text;
      std::size_t q = digit_run(p, 10, false, text);
      bool is_float = false;
      // The dot belongs to the number only if a digit follows; otherwise it is left as an
      // operator. That digit also keeps an underscore from coming right after the dot, since
      // `text` is no longer empty.
      if (q + 1 < src_.size() && src_[q] == '.' && is_digit(src_[q + 1])) {
        text += '.';
        q = digit_run(q + 1, 10, false, text);
        is_float = true;
      }
      if (q < src_.size() && (src_[q] == 'e' || src_[q] == 'E')) {
        // `r` looks ahead and `q` moves only once a digit is found, so "1e" gives the integer 1
        // and then the name e.
        std::size_t r = q + 1;
        std::string exp = "e";
        if (r < src_.size() && (src_[r] == '+' || src_[r] == '-')) exp += src_[r++];
        if (r < src_.size() && is_digit(src_[r])) {
          std::string ds;
          r = digit_run(r, 10, false, ds);
          text += exp + ds;
          q = r;
          is_float = true;
        }
      }
      if (is_float) {
        tokens_.push_back(Token{Tok::Float, text, line});
        return q;
      }
    }
    std::string text;
    std::size_t q = p;
    const char prefix =
        p + 1 < src_.size() && src_[p] == '0'
            ? static_cast<char>(std::tolower(static_cast<unsigned char>(src_[p + 1])))
            : 0;
    const int base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
    if (base != 10) {
      std::string digits;
      const std::size_t end = digit_run(p + 2, base, true, digits);
      // A prefix without digits falls through: "0x" gives the integer 0 and then the name x.
      if (!digits.empty()) {
        // The prefix is written in lower case and without underscores, the form int_literal
        // expects: "0X_ff" becomes "0xff".
        tokens_.push_back(Token{Tok::Int, std::string("0") + prefix + digits, line});
        return end;
      }
    }
    if (src_[p] == '0') {
      // Zero, written with any number of zeros; a zero before other digits ends the number.
      q = p + 1;
      // "0_00" is a single 0, while "007" gives 0 here and 7 as a separate token on the next pass.
      while (q < src_.size() &&
             (src_[q] == '0' || (src_[q] == '_' && q + 1 < src_.size() && src_[q + 1] == '0')))
        ++q;
      tokens_.push_back(Token{Tok::Int, "0", line});
      return q;
    }
    q = digit_run(p, 10, false, text);
    tokens_.push_back(Token{Tok::Int, text, line});
    return q;
  }

  std::string src_;
  std::vector<Token> tokens_;
  // The line that `line_pos_` is on, counted from 1; line_at advances the two together.
  std::size_t line_ = 1;
  std::size_t line_pos_ = 0;
};

}  // namespace

// Expects the text of an Int token. As number() never leaves a leading zero on a longer decimal, a
// zero followed by more text means a base prefix: "0b101" gives 5. A value beyond 64 signed bits,
// such as 9223372036854775808, gives nullopt.
std::optional<std::int64_t> int_literal(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0') {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // from_chars stops quietly at the first character that is not a digit, so the end is checked as
  // well as the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<std::vector<Token>, SyntaxFailure> tokenize(std::string source) {
  return Lexer(std::move(source)).run();
}

}  // namespace qm::support::tmpl
