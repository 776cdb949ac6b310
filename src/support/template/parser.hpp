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

// Starts each frame of `body` with a Declare statement naming what is local to it.
void declare_frame_locals(Body& body);

}  // namespace qm::support::tmpl
