#pragma once

// Shell words: a splitter with POSIX quoting, and its converse for one word. Splitting: runs
// of spaces, tabs and line feeds separate words; single quotes keep everything literal; double
// quotes keep everything but the escapes \$ \` \" \\ and a backslash-newline; outside quotes a
// backslash takes the next character literally and a backslash-newline disappears; a "#" where
// a word would begin comments out the rest of its line. Nothing is expanded: no variables,
// globs or command substitution.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::support {

struct ShellWordsError {
  enum class Kind { UnterminatedQuote, DanglingEscape };
  Kind kind;
  std::string text() const;  // "missing closing quote" / "dangling backslash"
};

// The words of `text`, or an error for an unclosed quote or a backslash with nothing after it.
[[nodiscard]] std::expected<std::vector<std::string>, ShellWordsError> split_shell_words(
    std::string_view text);

// `text` as one word of a POSIX shell's command line: as it is when it holds only characters no
// shell takes for anything but themselves (ASCII letters and digits, and "@%+=:,./-_"), else
// between single quotes, each quote inside written '"'"'. Bytes beyond ASCII are quoted too, as
// is the empty word.
std::string shell_quote(std::string_view text);

}  // namespace qm::support
