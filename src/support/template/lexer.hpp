#pragma once

// Splits template source into text and the tokens of tags, with the default delimiters and
// whitespace control: "-" strips the white space next to a tag; without it nothing is trimmed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::support::tmpl {

enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type;
  std::string text;  // data, name, decoded string, operator, or the number's digits
  std::size_t line;
};

struct SyntaxFailure {
  std::string message;
  std::size_t line;
};

// The value of an integer token's text (decimal digits, or 0x, 0o or 0b and digits); nullopt
// beyond 64 bits.
std::optional<std::int64_t> int_literal(std::string_view text);

// The source must already read every line break as "\n".
std::expected<std::vector<Token>, SyntaxFailure> tokenize(std::string source);

}  // namespace qm::support::tmpl
