#pragma once

// Walks the syntax tree and writes the output. Scopes follow the engine's rules: a loop
// iteration, a macro call and a `with` block each get their own; `if` does not.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/template/ast.hpp"
#include "support/template/builtins.hpp"
#include "support/template/value.hpp"

namespace qm::support::tmpl {

struct Scope {
  using Var = std::pair<std::string, Value>;
  std::vector<Var, Charged<Var>> vars;
  std::shared_ptr<Scope> parent;
  // Names of this frame, sorted: until assigned, undefined here and in the frames inside it.
  const std::vector<std::string>* unset = nullptr;
  // A block sees the template's variables only: frames around it do not hide them.
  bool block = false;
  // A macro made here refers to this scope (weakly), so it is never used again for another
  // loop turn.
  bool captured = false;

  const Value* find(std::string_view name) const;
  void set(std::string_view name, Value v);
};
using ScopePtr = std::shared_ptr<Scope>;

struct RenderFailure {
  std::string message;
  std::size_t line;
};

// Evaluation nested deeper than this (mostly macros calling themselves) is a render error;
// the bound keeps the stack within a few megabytes even in sanitizer builds.
inline constexpr std::size_t kMaxEvalDepth = 400;

// The render error when an allocation fails.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// The render error of `{% autoescape %}` with a true value.
inline constexpr std::string_view kAutoescapeOn =
    "autoescape on is not supported: output is never HTML-escaped";

// A text being written (the output, a macro's, a block's), charged to the budget as it grows.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { refund(charged_); }
  std::size_t size() const { return text_.size(); }
  // Appends; the room it takes is charged first (OverBudget when it would pass the budget).
  void append(std::string_view s);
  // The text, whose room is no longer charged here.
  std::string take();

 private:
  std::string text_;
  std::uint64_t charged_ = 0;
};

class Evaluator {
 public:
  // Renders `body` with `globals` as the outermost scope, within a memory budget of
  // `memory_limit` bytes.
  std::expected<std::string, RenderFailure> render(const Body& body, ScopePtr globals,
                                                   std::uint64_t memory_limit = kMaxMemory);

  // The engine's attribute lookup: the value's own attribute first, then its item.
  Value getattr(const Value& obj, std::string_view name);
  // The engine's subscript: the item first, then (for a string key) the attribute.
  Result getitem(const Value& obj, const Value& key);
  Result call(const Value& callee, Args& args);
  Result apply_filter(std::string_view name, const Value& v, Args& args);
  std::expected<bool, std::string> apply_test(std::string_view name, const Value& v, Args& args);
  Result evaluate(const Expr& e, const ScopePtr& scope);
  // Renders a macro body in `scope` and returns its text.
  std::expected<std::string, std::string> run_macro(const Body& body, ScopePtr scope);

 private:
  std::optional<Value> eval(const Expr& e, const ScopePtr& scope);
  std::optional<Value> eval_node(const Expr& e, const ScopePtr& scope);
  // The truth of a condition, as `truthy(eval(e))` with the same errors, worked out without
  // making or copying values where it is a constant, a name, a comparison of those, or `not`,
  // `and` and `or` of such: what an `if` in a long loop asks each turn.
  std::optional<bool> test(const Expr& e, const ScopePtr& scope);
  // An operand of a comparison: a constant or a variable where it is, anything else worked
  // out into `hold`. Null when it fails.
  const Value* operand(const Expr& e, const ScopePtr& scope, std::optional<Value>& hold);
  // A chain of comparisons (`a < b <= c`), each operand worked out once, stopping at the
  // first that is false.
  std::optional<bool> compare_chain(const Expr& e, const ScopePtr& scope);
  bool exec(const Body& body, const ScopePtr& scope, Output& out);
  bool exec(const Stmt& s, const ScopePtr& scope, Output& out);
  bool exec_for(const Stmt& s, const ScopePtr& scope, Output& out);
  // The value a loop goes over, where a call of `range` gives its bounds and no list.
  bool loop_source(const Stmt& s, const ScopePtr& scope, std::optional<Value>& seq,
                   std::optional<IntRange>& range);
  // Writes what `call` (a call expression) gives: a macro's body straight into `out`, so
  // that text nested through many calls is counted against the limit as it is written.
  bool emit_call(const Expr& call, const ScopePtr& scope, Output& out, std::size_t line);
  // Binds a name, or unpacks into a tuple of targets.
  bool assign(const Expr& target, const Value& v, Scope& scope, std::size_t line);
  std::optional<Args> eval_args(const CallArgs& a, const ScopePtr& scope);
  std::optional<Value> binary(const Expr& e, const Value& a, const Value& b);
  std::optional<bool> compare_truth(const Expr& e, std::string_view op, const Value& a,
                                    const Value& b);
  std::optional<Value> slice(const Expr& e, const Value& v, const ScopePtr& scope);
  // Whether jinja2 works `e` out when it compiles (its optimizer folds it into a constant).
  bool folds(const Expr& e, const ScopePtr& scope);
  std::optional<Value> filter_chain(const Expr& chain, Value v, const ScopePtr& scope);
  bool fail(std::string message, std::size_t line);
  // Appends to an output, which stays within the size limit.
  bool emit(Output& out, std::string_view text, std::size_t line);
  bool emit_block_result(Output& out, const Value& v, std::size_t line);
  // A built-in's failure becomes the render error, unless a nested one is already recorded.
  template <typename T>
  std::optional<T> settle(std::expected<T, std::string> r, std::size_t line);
  struct Depth {
    Evaluator& ev;
    bool ok;
    explicit Depth(Evaluator& e) : ev(e), ok(++e.depth_ <= kMaxEvalDepth) {
      if (!ok) ev.fail("maximum recursion depth exceeded", 0);
    }
    ~Depth() { --ev.depth_; }
  };
  // The error an operation on an undefined value gives.
  bool fail_undefined(const Value& v, std::size_t line);

  std::optional<RenderFailure> error_;
  ScopePtr top_;          // the template's own frame, which a block that is not scoped sees
  std::size_t line_ = 0;  // line of the statement being run, for errors raised in calls
  std::size_t depth_ = 0;
};

// Every way the evaluation can go wrong gives a message; an undefined value's own message is
// its hint.
std::string undefined_message(const Value& v);

}  // namespace qm::support::tmpl
