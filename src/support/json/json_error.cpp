/*
 * Renders JSON errors as text for users and in a quoted debug form; the path variants wrap the
 * plain error's own output.
 */
#include "support/json/json_error.hpp"

#include <fmt/format.h>

namespace qm::support {

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

// Keys are joined by dots and indexes attach directly: items, 2, id gives "items[2].id". An
// unknown segment shows as "?" only beside a known one; otherwise the result is empty and text()
// drops the prefix.
std::string JsonPathError::path_text() const {
  bool known = false;
  for (const auto& s : path) known = known || s.kind != JsonPathSegment::Kind::Unknown;
  if (!known) return {};
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& s = path[i];
    if (s.kind == JsonPathSegment::Kind::Index) {
      out += fmt::format("[{}]", s.index);
      continue;
    }
    if (i > 0) out += '.';
    out += s.kind == JsonPathSegment::Kind::Unknown ? std::string("?") : s.key;
  }
  return out;
}

std::string JsonPathError::text() const {
  std::string p = path_text();
  return p.empty() ? error.text() : fmt::format("{}: {}", p, error.text());
}

std::string JsonPathError::debug() const {
  return fmt::format("Error {{ path: {}, original: {} }}", debug_quote(path_text()), error.debug());
}

}  // namespace qm::support
