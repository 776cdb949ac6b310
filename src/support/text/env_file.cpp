/*
 * Parses env-file text into a map from name to value, or stops at the first bad entry with its
 * line. The parser makes one forward pass: run() skips white space between entries and calls
 * binding(), which reads an optional "export", a name, '=' and a value, handing quoted values to
 * quoted_value() and bare ones to unquoted(). The methods share the position and the line counter,
 * so code that crosses a line break has to go through advance(). Names and values are copied out
 * of the input view.
 */
#include "support/text/env_file.hpp"

#include <fmt/format.h>

namespace qm::support {

std::string EnvFileError::text() const {
  return fmt::format("line {}: {}", line, message);
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

bool is_space(char c) {
  return is_blank(c) || c == '\n' || c == '\r';
}

// Good for one run() per object, because the position is not rewound afterwards.
class EnvFileParser {
 public:
  explicit EnvFileParser(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte-order mark is no part of a name
  }

  std::expected<std::map<std::string, std::string>, EnvFileError> run() {
    std::map<std::string, std::string> out;
    for (;;) {
      while (pos_ < text_.size() && is_space(text_[pos_])) advance();
      if (pos_ >= text_.size()) return out;
      start_line_ = line_;
      auto entry = binding();
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (entry->first.empty()) continue;  // a comment line
      out.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
  }

 private:
  // NUL stands for the end here, but the text may hold a real NUL too, so the loops test at_end()
  // as well.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  bool at_line_end() const { return at_end() || peek() == '\n' || peek() == '\r'; }

  // Moves one character on, counting line breaks (CRLF as one).
  void advance() {
    // In CRLF the '\r' sees '\n' next and is not counted; the '\n' then counts, so the pair adds
    // one line.
    char c = text_[pos_++];
    if (c == '\n' || (c == '\r' && peek() != '\n')) ++line_;
  }

  void skip_blanks() {
    while (!at_end() && is_blank(peek())) advance();
  }

  std::unexpected<EnvFileError> fail(std::string message) const {
    return std::unexpected(EnvFileError{start_line_, std::move(message)});
  }

  void skip_rest_of_line() {
    while (!at_line_end()) advance();
  }

  // Blanks, an optional '#' comment and the line's end.
  std::expected<void, EnvFileError> end_of_entry(std::string_view after) {
    // Leaves the line break unread; run() consumes and counts it before the next entry.
    skip_blanks();
    if (peek() == '#') skip_rest_of_line();
    if (!at_line_end()) return fail(fmt::format("unexpected text after {}", after));
    return {};
  }

  // Returns an empty name for a comment line.
  std::expected<std::pair<std::string, std::string>, EnvFileError> binding() {
    // The blank after the word is required, so "exported=1" and "export=1" are read as ordinary
    // names.
    if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() &&
        is_blank(text_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    if (peek() == '#') {
      skip_rest_of_line();
      return std::pair<std::string, std::string>{};
    }
    std::string name;
    if (peek() == '\'') {
      std::size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos || close == pos_ + 1) {
        return fail("unterminated or empty quoted name");
      }
      const std::size_t begin = pos_ + 1;
      while (pos_ <= close) advance();  // through the closing quote
      name = std::string(text_.substr(begin, close - begin));
      // A name is joined to its value as NAME=VALUE and split again at the first '=': one
      // holding '=' would come out as another name.
      if (name.find('=') != std::string::npos) return fail("the quoted name contains '='");
    } else {
      std::size_t begin = pos_;
      while (!at_end() && !is_space(peek()) && peek() != '=' && peek() != '#') advance();
      name = std::string(text_.substr(begin, pos_ - begin));
      if (name.empty()) return fail("missing name before '='");
    }
    skip_blanks();
    // The text is not repeated: a line without '=' may be a secret's value alone.
    if (peek() != '=') return fail("expected '=' after the name");
    advance();
    // Only blanks are skipped, not a line break, so "A=" followed by a line "B=1" gives A an empty
    // value instead of swallowing the next line.
    skip_blanks();

    std::string value;
    char c = peek();
    // A quote matters only as the value's first character: A=x"y" is unquoted and keeps both
    // quotes.
    if (c == '\'' || c == '"') {
      auto quoted = quoted_value(c);
      if (!quoted) return std::unexpected(std::move(quoted.error()));
      value = std::move(*quoted);
      if (auto ok = end_of_entry("the closing quote"); !ok) return std::unexpected(ok.error());
    } else if (!at_line_end()) {
      std::size_t begin = pos_;
      skip_rest_of_line();
      value = unquoted(text_.substr(begin, pos_ - begin));
    }
    return std::pair{std::move(name), std::move(value)};
  }

  // A quoted value from its opening quote: a backslash before the quote keeps it inside.
  std::expected<std::string, EnvFileError> quoted_value(char quote) {
    advance();
    std::size_t begin = pos_;
    for (;;) {
      if (at_end()) {
        return fail(quote == '"' ? "unterminated double-quoted value"
                                 : "unterminated single-quoted value");
      }
      char ch = peek();
      if (ch == quote) break;
      advance();
      if (ch == '\\' && peek() == quote) advance();
    }
    std::string_view raw = text_.substr(begin, pos_ - begin);
    advance();
    return decode_escapes(raw, quote == '"');
  }

  // Escapes not known for the quote style keep their backslash: \n in single quotes stays two
  // characters, in double quotes it becomes a line feed. A lone backslash at the end is kept as
  // well.
  static std::string decode_escapes(std::string_view raw, bool double_quoted) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char ch = raw[i];
      if (ch == '\\' && i + 1 < raw.size()) {
        char next = raw[i + 1];
        // Zero means no escape was recognised, which works because none of the escapes decodes to
        // NUL.
        char decoded = 0;
        if (next == '\\' || next == '\'') {
          decoded = next;
        } else if (double_quoted) {
          switch (next) {
            case '"':
              decoded = '"';
              break;
            case 'a':
              decoded = '\a';
              break;
            case 'b':
              decoded = '\b';
              break;
            case 'f':
              decoded = '\f';
              break;
            case 'n':
              decoded = '\n';
              break;
            case 'r':
              decoded = '\r';
              break;
            case 't':
              decoded = '\t';
              break;
            case 'v':
              decoded = '\v';
              break;
            default:
              break;
          }
        }
        if (decoded != 0) {
          out += decoded;
          ++i;
          continue;
        }
      }
      out += ch;
    }
    return out;
  }

  // An unquoted value: a comment starts at the first blank followed by '#'; trailing
  // blanks go.
  static std::string unquoted(std::string_view raw) {
    // For "a b  # c" the blank at 1 is followed by 'b' and skipped; the run at 3 leads to '#' at
    // 5, so the value is cut to "a b". In "a#b" no blank precedes the '#', and it stays.
    for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
      if (!is_blank(raw[i])) continue;
      std::size_t j = i;
      while (j < raw.size() && is_blank(raw[j])) ++j;
      if (j < raw.size() && raw[j] == '#') {
        raw = raw.substr(0, i);
        break;
      }
      i = j - 1;
    }
    while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
    return std::string(raw);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t start_line_ = 1;
};

}  // namespace

std::expected<std::map<std::string, std::string>, EnvFileError> parse_env_file(
    std::string_view text) {
  return EnvFileParser(text).run();
}

}  // namespace qm::support
