#pragma once

// TOML reading and writing over toml++, with errors as values.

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

// Parses a whole TOML document.
std::expected<TomlTable, TomlError> parse_toml(std::string_view text);

// Serialises a table as TOML; keys of each table in sorted order, plain keys before tables.
std::expected<std::string, TomlError> to_toml_string(const TomlTable& table);

// The string at a dotted path ("a.b.c"), looked up through nested tables; nothing when a
// step is missing, runs through a non-table, or the final value is not a string.
std::optional<std::string> toml_string_at(const TomlTable& table, std::string_view dotted_key);

}  // namespace qm::support
