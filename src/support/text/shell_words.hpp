#pragma once

// A shell-like word splitter with POSIX quoting: runs of spaces, tabs and line feeds separate
// words; single quotes keep everything literal; double quotes keep everything but the escapes
// \$ \` \" \\ and a backslash-newline; outside quotes a backslash takes the next character
// literally and a backslash-newline disappears; a "#" where a word would begin comments out
// the rest of its line. Nothing is expanded: no variables, globs or command substitution.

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

}  // namespace qm::support
