#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace qm::support {

// An error of the JSON reader or writer: "{message} at line {line} column {column}", or
// the message alone when no position is known (line 0).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::shared_ptr<const Cause> io_cause;  // set when reading failed underneath

  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return io_cause ? io_cause->source : nullptr; }
};

// One step of a JSON path: an object key, an array index, an enum variant, or a position
// whose key or index was not recorded.
struct JsonPathSegment {
  enum class Kind { Key, Index, Variant, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;        // Key and Variant
  std::size_t index = 0;  // Index
};

// A decode error with the JSON path where it happened: "items[2].id: {error}", or the
// error alone when the path is empty or has only unknown segments.
struct JsonPathError {
  std::vector<JsonPathSegment> path;
  JsonError error;

  std::string path_text() const;
  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return error.source(); }
};

}  // namespace qm::support
