#pragma once

// Splits template source into text and the tokens of tags, with the default delimiters and
// whitespace control: "-" strips the white space next to a tag; without it nothing is trimmed.

#include <cstddef>
#include <expected>
#include <string>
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

// The source must already read every line break as "\n".
std::expected<std::vector<Token>, SyntaxFailure> tokenize(std::string source);

}  // namespace qm::support::tmpl
