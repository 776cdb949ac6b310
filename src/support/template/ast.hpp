#pragma once

// The syntax tree the parser builds and the evaluator walks.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/template/value.hpp"

namespace qm::support::tmpl {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using Body = std::vector<Stmt>;

struct CallArgs {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keyword;
};

struct Expr {
  enum class Kind {
    Const,    // value
    Name,     // name
    List,     // items
    Tuple,    // items
    Dict,     // items as key, value, key, value...
    Unary,    // op ("-", "+", "not"), items[0]
    Binary,   // op, items[0], items[1]; also "and", "or", "~"
    Compare,  // items[0], then ops[i] applied with items[i + 1]
    Cond,     // items: condition, then-value, else-value (may be missing)
    Attr,     // items[0].name
    Item,     // items[0][items[1]]
    Slice,    // items[0][items[1]:items[2]:items[3]], missing parts are null
    Call,     // items[0](args)
    Filter,   // items[0] | name(args); items may be empty inside a filter block
    Test,     // items[0] is [not] name(args); negated
  };
  Kind kind;
  std::size_t line = 0;
  std::size_t depth = 1;  // height of this subtree
  Value value;
  std::string name;  // name, operator, attribute, filter or test
  std::vector<ExprPtr> items;
  std::vector<std::string> ops;
  CallArgs args;
  bool negated = false;
};

struct MacroDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // one per param, null where none
  Body body;
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
  bool anonymous = false;  // the body of a call block
};

struct Stmt {
  enum class Kind {
    Text,         // text
    Output,       // expr
    If,           // conds[i] guards bodies[i]; a final extra body is the else branch
    For,          // target in expr [if cond]: bodies[0], else bodies[1]
    Set,          // target (or targets[0].attr) = expr
    SetBlock,     // target = rendered bodies[0], filtered by filter chain (expr, may be null)
    Macro,        // macro
    CallBlock,    // expr is the call, macro holds caller's params and body
    FilterBlock,  // bodies[0] piped through filter chain (expr, innermost item empty)
    With,         // targets = conds, bodies[0]
    Scope,        // bodies[0] (a block named text)
    Declare,      // targets: the frame's names that start undefined (see frames.cpp)
  };
  Stmt() = default;
  explicit Stmt(Kind k) : kind(k) {}

  Kind kind = Kind::Text;
  std::size_t line = 0;
  std::string text;
  ExprPtr expr;
  ExprPtr cond;
  std::vector<ExprPtr> conds;
  std::vector<Body> bodies;
  std::vector<std::string> targets;
  ExprPtr target;    // for `for` and `set`: a name or a tuple of targets
  std::string attr;  // for `set ns.attr = ...`
  std::shared_ptr<MacroDef> macro;
  bool scoped = false;    // a block that sees the frames around it
  bool required = false;  // a block another template must fill: rendering it fails
};

}  // namespace qm::support::tmpl
