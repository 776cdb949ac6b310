#pragma once

// Builds the syntax tree of a template from its tokens. Nesting deeper than `kMaxDepth` is a
// syntax error, so that neither the parser nor the evaluator recurses without bound.

#include <expected>
#include <vector>

#include "support/template/ast.hpp"
#include "support/template/lexer.hpp"

namespace qm::support::tmpl {

inline constexpr std::size_t kMaxDepth = 256;

std::expected<Body, SyntaxFailure> parse(std::vector<Token> tokens);

}  // namespace qm::support::tmpl
