#pragma once

// A reader of env files: KEY=VALUE lines.
//
// - Blank lines and lines whose first non-blank character is '#' are skipped.
// - A line may start with `export` and blanks; blanks around the name and '=' are dropped.
// - A name is a run of characters other than blanks, '=' and '#', or any text without '=' in
//   single quotes.
// - A value in single quotes is literal except for \\ and \'; a value in double quotes also
//   decodes \" \a \b \f \n \r \t \v. Quoted values may span lines; after the closing quote
//   only blanks and a '#' comment may follow.
// - An unquoted value runs to the end of the line; a '#' after a blank starts a comment, and
//   trailing blanks are dropped. No variables are expanded: a value is taken as written.
// - A name given twice keeps its last value.
// Any other line is an error naming its line number, and nothing is returned.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace qm::support {

struct EnvFileError {
  std::size_t line = 0;  // 1-based line where the entry starts
  std::string message;

  std::string text() const;  // "line {line}: {message}"
};

[[nodiscard]] std::expected<std::map<std::string, std::string>, EnvFileError> parse_env_file(
    std::string_view text);

}  // namespace qm::support
