#pragma once

// The strict JSON reader: a pull reader over a complete text that reports errors with the
// line and column where reading stopped (1-based line; the column counts the bytes of the
// line consumed so far), keeps integer, unsigned and floating-point numbers apart, limits
// nesting, and can refuse duplicate keys. Typed decoding of records sits on top of it in
// support/json/json_decode.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json_error.hpp"

namespace qm::support {

// Reader errors always carry the JSON path of the value being read; readers without path
// tracking hand out only the `error` part.
template <typename T>
using JsonResult = std::expected<T, JsonPathError>;

// Wording of a found value inside "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}".
namespace json_found {
std::string null_value();                    // "null"
std::string boolean(bool value);             // "boolean `true`"
std::string integer(std::uint64_t value);    // "integer `5`"
std::string integer(std::int64_t value);     // "integer `-5`"
std::string floating(double value);          // "floating point `1.5`"
std::string string(std::string_view value);  // "string \"abc\""
std::string sequence();                      // "sequence"
std::string map();                           // "map"
std::string unit();                          // "unit value"
}  // namespace json_found

// Shortest text that reads back as the same double: "1.0", "1.5", "1e20", "1e-7".
std::string format_json_float(double value);

// The texts of decode errors, built in one place.
namespace json_text {
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`" /
// "there are no fields"
std::string unknown_field(std::string_view field, const std::vector<std::string_view>& expected);
std::string unknown_variant(std::string_view variant,
                            const std::vector<std::string_view>& expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::vector<std::string_view>& names);
}  // namespace json_text

// A number as read: non-negative integers are unsigned, negative ones signed, and numbers
// with a fraction or an exponent (or beyond the 64-bit ranges, or -0) floating point.
struct JsonNumber {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string found() const;  // the found-value wording
};

struct JsonParseOptions {
  std::size_t max_depth = 128;
  // An object key given twice fails with "duplicate field `{}`"; when allowed, the last
  // value wins.
  bool allow_duplicate_keys = false;
  // What the values read may take in memory: `memory_factor` times the text's size plus
  // `memory_base`. A text of tiny containers would otherwise take a hundred times its size.
  std::size_t memory_factor = 16;
  std::size_t memory_base = std::size_t{16} << 20;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonParseOptions options = {});

  // Errors at the last consumed byte / at the next byte.
  JsonPathError error(std::string message) const;
  JsonPathError peek_error(std::string message) const;
  JsonPathError error_at(std::size_t index, std::string message) const;

  // Skips whitespace and returns the next byte without consuming it.
  std::optional<unsigned char> peek_ws();
  std::optional<unsigned char> peek() const;
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  const JsonParseOptions& options() const { return options_; }

  // JSON path of the value being read.
  void push_key(std::string key);
  void push_index(std::size_t index);
  void pop_path() { path_.pop_back(); }
  const std::vector<JsonPathSegment>& path() const { return path_; }

  // Scalars. `read_string` expects the opening quote next; `read_number` a '-' or digit.
  [[nodiscard]] JsonResult<std::string> read_string();
  [[nodiscard]] JsonResult<JsonNumber> read_number();
  // Reads the rest of a literal whose first byte is consumed ("ull" after 'n').
  [[nodiscard]] JsonResult<void> read_ident(std::string_view rest);

  // Consumes a scalar (not an array or object) at the current place and describes it for
  // an invalid-type error; fails with "expected value" where no value starts.
  [[nodiscard]] JsonResult<std::string> describe_found();
  // Reads the value at the current place for a wrong-kind error: "invalid type: {found},
  // expected {expected}", positioned after a scalar.
  JsonPathError invalid_type_here(std::string_view expected);
  // "EOF while parsing a value" when the text ends where a value was due.
  JsonPathError eof_value() const;

  // Containers. `enter` checks the depth limit and consumes '[' or '{'.
  [[nodiscard]] JsonResult<void> enter();
  void leave() { ++remaining_depth_; }
  // Before each element/member: true when one follows (for a member, its key's quote is
  // next); false at the closing bracket, which is left unconsumed for `end_seq`/`end_map`.
  [[nodiscard]] JsonResult<bool> next_element(bool& first);
  [[nodiscard]] JsonResult<bool> next_key(bool& first);
  [[nodiscard]] JsonResult<void> colon();
  [[nodiscard]] JsonResult<void> end_seq();
  [[nodiscard]] JsonResult<void> end_map();

  // Counts `bytes` of memory that the caller's values take; fails with "values would take
  // more than {} bytes of memory" past the limit the options set.
  [[nodiscard]] JsonResult<void> charge(std::size_t bytes);

  // Reads any value and drops it.
  [[nodiscard]] JsonResult<void> skip_value();
  // Reads any value into an untyped value.
  template <typename BasicJson>
  [[nodiscard]] JsonResult<BasicJson> read_value();

  // Only whitespace may follow the document.
  [[nodiscard]] JsonResult<void> end();

 private:
  [[nodiscard]] JsonResult<void> read_unicode_escape(std::string& out);
  [[nodiscard]] JsonResult<std::uint16_t> read_hex4();

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_;
  JsonParseOptions options_;
  std::size_t memory_limit_;
  std::size_t memory_used_ = 0;
  std::vector<JsonPathSegment> path_;
};

extern template JsonResult<nlohmann::json> JsonReader::read_value<nlohmann::json>();
extern template JsonResult<nlohmann::ordered_json> JsonReader::read_value<nlohmann::ordered_json>();

// Parses a whole document (only whitespace after it) into an untyped value.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                                  JsonParseOptions options = {});
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(
    std::string_view text, JsonParseOptions options = {});

}  // namespace qm::support
