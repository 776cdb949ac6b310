#pragma once

// TOML reading and writing over toml++, with errors as values.
//
// Settings and credentials files are TOML 1.1: multi-line inline tables, trailing commas in
// inline tables, the \xHH and \e escapes and times without seconds. toml++ reads those only
// behind its switch for unreleased features, and Debian's shared build of it is compiled
// without that switch, so the library is compiled here instead (toml.cpp), with the switch
// on. Every file reaches toml++ through this header, so all of them see the same settings.
#define TOML_HEADER_ONLY 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qm::support {

using TomlTable = toml::table;

// A TOML read or write error: "TOML parse error at line {}, column {}: {}", or the message
// alone when no position is known (line 0).
struct TomlError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return nullptr; }
};

// Parses a whole TOML 1.1 document. What toml++'s switch accepts beyond TOML 1.1 (bare keys
// with '+' or non-ASCII letters, hexadecimal floats) is refused.
[[nodiscard]] std::expected<TomlTable, TomlError> parse_toml(std::string_view text);

// Serialises a table as TOML that any TOML 1.0 reader reads: keys of each table in sorted
// order, plain keys before tables, every key that is not a bare key quoted, strings written
// on one line with escapes. The text is read back before it is returned: when it does not give
// the same table (a value that no TOML text can hold, such as a string that is not UTF-8), the
// result is an error and nothing is to be written.
[[nodiscard]] std::expected<std::string, TomlError> to_toml_string(const TomlTable& table);

// The string at a dotted path ("a.b.c"), looked up through nested tables; nothing when a
// step is missing, runs through a non-table, or the final value is not a string.
std::optional<std::string> toml_string_at(const TomlTable& table, std::string_view dotted_key);

}  // namespace qm::support
