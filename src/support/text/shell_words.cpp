/*
 * Splits a command line into words in one pass over the bytes, and quotes a single word so that it
 * splits back to itself. Quoted, escaped and bare pieces all append to the same pending word until
 * a separator outside quotes ends it, so a"b"'c' is the one word abc.
 */
#include "support/text/shell_words.hpp"

namespace qm::support {

std::string ShellWordsError::text() const {
  return kind == Kind::UnterminatedQuote ? "missing closing quote" : "dangling backslash";
}

namespace {
bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
}  // namespace

std::expected<std::vector<std::string>, ShellWordsError> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun, even an empty quoted one
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto fail = [](ShellWordsError::Kind k) { return std::unexpected(ShellWordsError{k}); };
  while (i < n) {
    char c = text[i];
    if (!in_word) {
      if (is_separator(c)) {
        ++i;
        continue;
      }
      // Reached only between words, so the "#" in a#b is an ordinary character.
      if (c == '#') {
        while (i < n && text[i] != '\n') ++i;
        if (i < n) ++i;
        continue;
      }
    }
    if (is_separator(c)) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes it fit for the next word.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return fail(ShellWordsError::Kind::DanglingEscape);
      // The pending word and `in_word` stay untouched, so a word can run on across the line break.
      if (text[i + 1] == '\n') {
        i += 2;
        continue;
      }
      word += text[i + 1];
      in_word = true;
      i += 2;
      continue;
    }
    if (c == '\'') {
      std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return fail(ShellWordsError::Kind::UnterminatedQuote);
      word.append(text.substr(i + 1, close - i - 1));
      // Set even when nothing was appended, so that '' yields an empty word.
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          // The quote is still open here, so this counts as an unclosed quote and not as a
          // dangling escape.
          if (i + 1 >= n) return fail(ShellWordsError::Kind::UnterminatedQuote);
          char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
          } else {
            // Before any other character the backslash is kept: "\n" typed as two characters stays
            // two.
            word += '\\';
            word += e;
          }
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed) return fail(ShellWordsError::Kind::UnterminatedQuote);
      continue;
    }
    word += c;
    in_word = true;
    ++i;
  }
  // The last word has no separator after it; after trailing blanks or a comment nothing is
  // pending.
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string shell_quote(std::string_view text) {
  const auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // Starts false for empty text, which then comes out as ''.
  bool all_plain = !text.empty();
  for (unsigned char c : text) all_plain = all_plain && plain(c);
  if (all_plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the single quotes, writes the quote within double quotes and opens them again: it's
      // becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace qm::support
