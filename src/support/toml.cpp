#include "support/toml.hpp"

#include <fmt/format.h>

#include <sstream>

namespace qm::support {

std::string TomlError::text() const {
  if (line == 0) return message;
  return fmt::format("TOML parse error at line {}, column {}: {}", line, column, message);
}

std::string TomlError::debug() const {
  return fmt::format("TomlError {{ message: {}, line: {}, column: {} }}", debug_quote(message),
                     line, column);
}

std::expected<TomlTable, TomlError> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(TomlError{std::string(e.description()),
                                     static_cast<std::size_t>(begin.line),
                                     static_cast<std::size_t>(begin.column)});
  } catch (const std::exception& e) {
    return std::unexpected(TomlError{e.what()});
  }
}

std::expected<std::string, TomlError> to_toml_string(const TomlTable& table) {
  try {
    std::ostringstream out;
    // Plain double-quoted strings, no indentation: the most common way to write TOML by hand.
    constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::indentation &
                           ~toml::format_flags::allow_literal_strings;
    out << toml::toml_formatter(table, flags);
    std::string s = out.str();
    if (!s.empty() && s.back() != '\n') s += '\n';
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(TomlError{e.what()});
  }
}

std::optional<std::string> toml_string_at(const TomlTable& table, std::string_view dotted_key) {
  const TomlTable* current = &table;
  std::string_view rest = dotted_key;
  while (true) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    const toml::node* node = current->get(piece);
    if (!node) return std::nullopt;
    if (dot == std::string_view::npos) {
      if (auto s = node->as_string()) return std::string(s->get());
      return std::nullopt;
    }
    current = node->as_table();
    if (!current) return std::nullopt;
    rest = rest.substr(dot + 1);
  }
}

}  // namespace qm::support
