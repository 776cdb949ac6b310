/*
 * Turns the token list of one template into a statement tree by recursive descent. subparse walks
 * the stream: text becomes Text nodes, print tags go to the expression methods, and block tags go
 * through statement to a method per tag, which calls subparse again for its bodies. The expression
 * methods call each other from the loosest operator to the tightest, and each finished node passes
 * through done, which sets its height. Failure is a false or null result with the reason in
 * error_, and callers just return it upwards. Only when the whole template has parsed are filter
 * and test names looked up, and parse then runs declare_frame_locals on the tree.
 */
#include "support/template/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "support/template/builtins.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {
namespace {

// Empty text is left out of the template, so it counts as white space here.
bool all_space(std::string_view text) {
  // The loop has no step of its own: decode_utf8 moves pos past the character it reads.
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_python_space(decode_utf8(text, pos))) return false;
  }
  return true;
}

// Gives the wording for a token in error messages. Literals are named by type only, so their
// contents stay out of the message, while names and operators are quoted: a Name token foo reads
// as 'foo'.
std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Eof:
      return "end of template";
    case Tok::VarEnd:
      return "end of print statement";
    case Tok::BlockEnd:
      return "end of statement block";
    case Tok::VarBegin:
      return "begin of print statement";
    case Tok::BlockBegin:
      return "begin of statement block";
    case Tok::String:
      return "string";
    case Tok::Int:
      return "integer";
    case Tok::Float:
      return "float";
    default:
      return "'" + t.text + "'";
  }
}

// Serves one template: the tokens are moved in and the position is never reset, so run is called
// once. The token list must not be empty and must end with Eof, because next stays on the last
// token and subparse relies on meeting Eof to stop.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  std::expected<Body, SyntaxFailure> run() {
    Body body;
    std::string end;
    // The names are checked only after a complete parse, so a syntax error near the end is
    // reported ahead of an unknown filter near the start. Reading *error_ relies on each false or
    // null result having gone through fail first.
    if (!subparse(body, {}, end) || !check_names(body, false)) return std::unexpected(*error_);
    return body;
  }

 private:
  // ---- token helpers
  const Token& cur() const { return toks_[pos_]; }
  // Looking past the end gives the last token again, so callers can look ahead without a bounds
  // check.
  const Token& peek(std::size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  void next() {
    // Stays on the last token, which keeps cur valid however often this is called at the end of
    // the template.
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }
  bool fail(std::string message, std::size_t line) {
    // Only the first failure is kept. It is the one nearest the cause, and anything reported while
    // the calls unwind must not replace it.
    if (!error_) error_ = SyntaxFailure{std::move(message), line};
    return false;
  }
  bool fail_here(std::string message) { return fail(std::move(message), cur().line); }
  bool unexpected() { return fail_here(fmt::format("unexpected {}", describe(cur()))); }
  bool expect_op(std::string_view op) {
    if (skip_op(op)) return true;
    return fail_here(fmt::format("expected '{}', got {}", op, describe(cur())));
  }
  bool expect_block_end() {
    if (cur().type == Tok::BlockEnd) {
      next();
      return true;
    }
    return fail_here(fmt::format("expected end of statement block, got {}", describe(cur())));
  }
  static bool is_constant_name(std::string_view n) {
    return n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None";
  }

  // A name that is given a value: a parameter, or a `with` name.
  std::optional<std::string> expect_target_name() {
    // The constants arrive as plain Name tokens, so without this test `with true = 1` would bind a
    // name that parse_primary can never read back as a variable.
    if (cur().type == Tok::Name && is_constant_name(cur().text)) {
      fail_here(fmt::format("cannot assign to '{}'", cur().text));
      return std::nullopt;
    }
    return expect_name();
  }

  std::optional<std::string> expect_name() {
    if (cur().type != Tok::Name) {
      fail_here(fmt::format("expected name, got {}", describe(cur())));
      return std::nullopt;
    }
    std::string n = cur().text;
    next();
    return n;
  }

  // Guards the parser's own recursion.
  struct Nest {
    Parser& p;
    bool ok;
    explicit Nest(Parser& parser) : p(parser), ok(++parser.nesting_ <= kMaxDepth) {
      if (!ok) p.fail_here("template nesting is too deep");
    }
    ~Nest() { --p.nesting_; }
  };

  // The depth is not set here: a node must go through done once its children are in place, or its
  // parent would compute a wrong height.
  ExprPtr make(Expr::Kind kind, std::size_t line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }
  // Sets the height of a finished node; trees built by loops (a ~ b ~ c ...) are checked here.
  ExprPtr done(ExprPtr e) {
    std::size_t d = 0;
    for (const auto& i : e->items)
      if (i) d = std::max(d, i->depth);
    for (const auto& i : e->args.positional) d = std::max(d, i->depth);
    for (const auto& [k, i] : e->args.keyword) d = std::max(d, i->depth);
    e->depth = d + 1;
    if (e->depth > kMaxDepth) {
      fail("template nesting is too deep", e->line);
      return nullptr;
    }
    return e;
  }

  // ---- names of filters and tests

  // An unknown filter or test fails the template, except under an `if` or in a conditional
  // expression ("soft" places): there it fails only if evaluated. Loops, macros, call, filter,
  // set and with blocks start afresh.
  bool check_names(const Body& body, bool soft) {
    // Goes through the statements in order and stops at the first failure, so the earliest unknown
    // name is the one reported.
    for (const auto& s : body)
      if (!check_names(s, soft)) return false;
    return true;
  }

  bool check_names(const Stmt& s, bool soft) {
    auto bodies = [&](bool b) {
      for (const auto& body : s.bodies)
        if (!check_names(body, b)) return false;
      return true;
    };
    auto macro = [&] {
      // A parameter without a default has a null entry here, which the expression overload
      // accepts.
      for (const auto& d : s.macro->defaults)
        if (!check_names(d.get(), false)) return false;
      return check_names(s.macro->body, false);
    };
    switch (s.kind) {
      case Stmt::Kind::Text:
      case Stmt::Kind::Declare:
        return true;
      case Stmt::Kind::If:
        for (const auto& c : s.conds)
          if (!check_names(c.get(), true)) return false;
        return bodies(true);
      case Stmt::Kind::For:
        return check_names(s.expr.get(), soft) && check_names(s.cond.get(), false) && bodies(false);
      case Stmt::Kind::Output:
      case Stmt::Kind::Set:
        return check_names(s.expr.get(), soft);
      case Stmt::Kind::CallBlock:
        return check_names(s.expr.get(), soft) && macro();
      case Stmt::Kind::Macro:
        return macro();
      case Stmt::Kind::With:
        for (const auto& c : s.conds)
          if (!check_names(c.get(), soft)) return false;
        // jinja2 checks autoescape's value under an `if` too.
        return check_names(s.expr.get(), false) && bodies(false);
      case Stmt::Kind::SetBlock:
      case Stmt::Kind::FilterBlock:
      case Stmt::Kind::Scope:
        return check_names(s.expr.get(), false) && bodies(false);
    }
    return true;
  }

  bool check_names(const Expr* e, bool soft) {
    if (!e) return true;
    // Once a conditional expression is met, everything below it is soft, its condition and both
    // branches included. What stands around it is not: in `(x if c)|f` the filter f encloses the
    // Cond node and must still exist.
    soft = soft || e->kind == Expr::Kind::Cond;
    if (!soft && e->kind == Expr::Kind::Filter && !find_filter(e->name))
      return fail(fmt::format("no filter named '{}'", e->name), e->line);
    if (!soft && e->kind == Expr::Kind::Test && !find_test(e->name))
      return fail(fmt::format("no test named '{}'", e->name), e->line);
    for (const auto& i : e->items)
      if (!check_names(i.get(), soft)) return false;
    for (const auto& a : e->args.positional)
      if (!check_names(a.get(), soft)) return false;
    for (const auto& [k, a] : e->args.keyword)
      if (!check_names(a.get(), soft)) return false;
    return true;
  }

  // ---- statements

  // Parses until one of `ends` appears as a block tag name; `end` receives that name, with
  // the stream at the name. With no end names, parses to the end of the template.
  bool subparse(Body& body, std::initializer_list<std::string_view> ends, std::string& end) {
    Nest nest(*this);
    if (!nest.ok) return false;
    for (;;) {
      // The reference stays valid after next, because the token list is never changed once the
      // parser is built.
      const Token& t = cur();
      if (t.type == Tok::Eof) {
        if (ends.size() == 0) return true;
        std::string want;
        // Builds the list of tags that would have closed the block: for elif, else and endif it
        // reads 'elif' or 'else' or 'endif'.
        for (auto e : ends) want += (want.empty() ? "'" : " or '") + std::string(e) + "'";
        return fail_here(fmt::format("unexpected end of template, expected {}", want));
      }
      if (t.type == Tok::Data) {
        Stmt s{Stmt::Kind::Text};
        s.line = t.line;
        s.text = t.text;
        body.push_back(std::move(s));
        next();
      } else if (t.type == Tok::VarBegin) {
        next();
        Stmt s{Stmt::Kind::Output};
        s.line = cur().line;
        // Conditional expressions and bare commas are both allowed in a print tag, so `{{ 1, 2 }}`
        // prints one tuple.
        s.expr = parse_tuple(true);
        if (!s.expr) return false;
        if (cur().type != Tok::VarEnd)
          return fail_here(fmt::format("expected end of print statement, got {}", describe(cur())));
        next();
        body.push_back(std::move(s));
      } else if (t.type == Tok::BlockBegin) {
        next();
        // End names are tried before ordinary tags. An end tag that does not belong to the
        // innermost open block falls through to statement and is refused there as unknown, for
        // example `endfor` inside an `if`.
        if (cur().type == Tok::Name &&
            std::find(ends.begin(), ends.end(), cur().text) != ends.end()) {
          end = cur().text;
          return true;
        }
        if (!statement(body)) return false;
      } else {
        return unexpected();
      }
    }
  }

  // Handles one block tag, with the stream just after the block's begin. The method for the tag
  // must read up to and including its last block end, since the statement is appended and subparse
  // goes on from there.
  bool statement(Body& body) {
    if (cur().type != Tok::Name) return fail_here("tag name expected");
    // A copy, kept with its line because both are needed after the stream has moved on.
    const std::string tag = cur().text;
    const std::size_t line = cur().line;
    next();
    // Text is only a starting value: the method chosen below sets the real kind.
    Stmt s{Stmt::Kind::Text};
    s.line = line;
    bool ok = false;
    if (tag == "if") {
      ok = parse_if(s);
    } else if (tag == "for") {
      ok = parse_for(s);
    } else if (tag == "set") {
      ok = parse_set(s);
    } else if (tag == "macro") {
      ok = parse_macro(s);
    } else if (tag == "call") {
      ok = parse_call_block(s);
    } else if (tag == "filter") {
      ok = parse_filter_block(s);
    } else if (tag == "with") {
      ok = parse_with(s);
    } else if (tag == "autoescape") {
      ok = parse_autoescape(s);
    } else if (tag == "block") {
      ok = parse_block(s);
    } else if (tag == "include" || tag == "extends" || tag == "import" || tag == "from") {
      return fail(fmt::format("'{}' is not available: templates here have no loader", tag), line);
    } else {
      return fail(fmt::format("encountered unknown tag '{}'", tag), line);
    }
    if (!ok) return false;
    body.push_back(std::move(s));
    return true;
  }

  // The name is not compared here, because subparse returns true only when it has matched one of
  // the end names it was given.
  bool end_tag(std::string_view name) {
    // The stream is at the end tag's name.
    next();
    (void)name;
    return expect_block_end();
  }

  // Conditions and bodies run in parallel, and an `else` adds a body without a condition. So `if
  // a`, `elif b`, `else` gives two conditions and three bodies, and the extra body is how an
  // `else` can be told.
  bool parse_if(Stmt& s) {
    s.kind = Stmt::Kind::If;
    for (;;) {
      auto cond = parse_tuple(false);
      if (!cond || !expect_block_end()) return false;
      s.conds.push_back(std::move(cond));
      s.bodies.emplace_back();
      std::string end;
      if (!subparse(s.bodies.back(), {"elif", "else", "endif"}, end)) return false;
      // Skips the end tag's name. After `elif` the stream then stands at the next condition, which
      // the loop reads just like the first.
      next();
      if (end == "elif") continue;
      if (end == "else") {
        if (!expect_block_end()) return false;
        s.bodies.emplace_back();
        if (!subparse(s.bodies.back(), {"endif"}, end)) return false;
        next();
      }
      return expect_block_end();
    }
  }

  // An assignment target: a name, or targets separated by commas, where parentheses nest.
  ExprPtr assign_target() {
    const std::size_t line = cur().line;
    std::vector<ExprPtr> items;
    bool tuple = false;
    for (;;) {
      auto t = target_item();
      if (!t) return nullptr;
      items.push_back(std::move(t));
      if (!skip_op(",")) break;
      tuple = true;
      // A comma may be the last thing in the list: `(a,)` is a tuple of one target.
      if (cur().type == Tok::BlockEnd || is_op(")")) break;
    }
    // Without a comma the single target is returned as it is, so `(a)` means the same as `a`.
    if (!tuple) return std::move(items[0]);
    auto n = make(Expr::Kind::Tuple, line);
    n->items = std::move(items);
    return done(std::move(n));
  }

  ExprPtr target_item() {
    Nest nest(*this);
    if (!nest.ok) return nullptr;
    const std::size_t line = cur().line;
    if (skip_op("(")) {
      // Empty parentheses are a valid target, an empty tuple. Otherwise the content is a full
      // target list, which is how `a, (b, c)` becomes a tuple holding a tuple.
      ExprPtr t = is_op(")") ? done(make(Expr::Kind::Tuple, line)) : assign_target();
      if (!t || !expect_op(")")) return nullptr;
      return t;
    }
    if (cur().type != Tok::Name)
      return fail_here(fmt::format("expected name, got {}", describe(cur()))), nullptr;
    const std::string& n = cur().text;
    if (is_constant_name(n)) return fail_here(fmt::format("cannot assign to '{}'", n)), nullptr;
    // emplace leaves an existing entry alone, so a name read earlier in the macro body keeps its
    // true. The assignment is noted for all macro bodies being parsed, not just the innermost.
    for (auto& seen : names_) seen.emplace(n, false);
    auto e = make(Expr::Kind::Name, line);
    e->name = n;
    next();
    return done(std::move(e));
  }

  bool parse_for(Stmt& s) {
    s.kind = Stmt::Kind::For;
    s.target = assign_target();
    if (!s.target) return false;
    if (!skip_name("in")) return fail_here(fmt::format("expected 'in', got {}", describe(cur())));
    s.expr = parse_tuple(false);
    if (!s.expr) return false;
    if (skip_name("if")) {
      // The loop's filter. It was left in the stream because the iterable is parsed without
      // conditional expressions.
      s.cond = parse_expression(true);
      if (!s.cond) return false;
    }
    if (is_name("recursive")) return fail_here("recursive loops are not supported");
    if (!expect_block_end()) return false;
    // The first body is the loop's own. A second exists only when an `else` tag is written, so
    // code that uses it must check the size.
    s.bodies.resize(1);
    std::string end;
    if (!subparse(s.bodies[0], {"endfor", "else"}, end)) return false;
    if (end == "else") {
      next();
      if (!expect_block_end()) return false;
      s.bodies.emplace_back();
      if (!subparse(s.bodies[1], {"endfor"}, end)) return false;
    }
    return end_tag("endfor");
  }

  bool parse_set(Stmt& s) {
    // `name.attr = value` needs one token of lookahead, as assign_target takes bare names only.
    // This form stores the name in targets and the attribute in attr, leaves target null, and has
    // no block variant.
    if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == ".") {
      const std::string first = cur().text;
      next();
      next();
      auto attr = expect_name();
      if (!attr) return false;
      s.kind = Stmt::Kind::Set;
      s.targets = {first};
      s.attr = *attr;
      if (!expect_op("=")) return false;
      s.expr = parse_tuple(true);
      return s.expr && expect_block_end();
    }
    s.target = assign_target();
    if (!s.target) return false;
    if (skip_op("=")) {
      s.kind = Stmt::Kind::Set;
      // The value may be a tuple without parentheses: `set x = 1, 2` gives x both numbers.
      s.expr = parse_tuple(true);
      return s.expr && expect_block_end();
    }
    // With no `=` the value is the rendered body up to `endset`, passed through any filters named
    // after the target.
    s.kind = Stmt::Kind::SetBlock;
    if (is_op("|")) {
      s.expr = filter_chain();
      if (!s.expr) return false;
    }
    if (!expect_block_end()) return false;
    s.bodies.resize(1);
    std::string end;
    if (!subparse(s.bodies[0], {"endset"}, end)) return false;
    return end_tag("endset");
  }

  // Filters applied to a value given later ("{% filter upper|trim %}").
  ExprPtr filter_chain() {
    ExprPtr node;
    while (skip_op("|")) {
      node = parse_filter(std::move(node));
      if (!node) return nullptr;
    }
    return node;
  }

  // Fills two lists of equal length, with a null default where a parameter has none: `(a, b=1)`
  // gives a and b, null and 1. The defaults are read before macro_body adds its own name map, so
  // names in them count for the enclosing macros, not for this one.
  bool signature(std::vector<std::string>& params, std::vector<ExprPtr>& defaults) {
    if (!expect_op("(")) return false;
    while (!is_op(")")) {
      // After a comma a name must follow, so unlike a call's argument list a signature takes no
      // trailing comma.
      if (!params.empty() && !expect_op(",")) return false;
      auto n = expect_target_name();
      if (!n) return false;
      if (std::find(params.begin(), params.end(), *n) != params.end())
        return fail_here(fmt::format("duplicate argument '{}' in function definition", *n));
      params.push_back(*n);
      if (skip_op("=")) {
        auto d = parse_expression(true);
        if (!d) return false;
        defaults.push_back(std::move(d));
      } else {
        // Looking at the last default is enough: once one is given, this check refuses a later
        // parameter without one.
        if (!defaults.empty() && defaults.back())
          return fail_here("non-default argument follows default argument");
        defaults.push_back(nullptr);
      }
    }
    next();
    return true;
  }

  // Tracks the special names a macro body reads before it assigns them, if it does.
  bool macro_body(MacroDef& m, std::string_view end_name, std::size_t line) {
    // The new map must be on the stack before the body is parsed, since the methods below record
    // names into whatever maps are there. It comes off again before the result is tested, so a
    // failed body leaves the stack balanced.
    names_.emplace_back();
    std::string end;
    const bool ok = subparse(m.body, {end_name}, end);
    const auto used = std::move(names_.back());
    names_.pop_back();
    if (!ok) return false;
    // Gives the parameter's position, or the number of parameters when there is none of that name.
    auto param = [&](std::string_view name) {
      return std::find(m.params.begin(), m.params.end(), name) - m.params.begin();
    };
    // True only if the first use of the name in this body was a read. `{% set caller = 1 %}{{
    // caller }}` records false first, and the later read does not change it. Reads inside a nested
    // macro count for the outer one as well.
    auto read = [&](const std::string& name) {
      auto it = used.find(name);
      return it != used.end() && it->second;
    };
    m.uses_caller = read("caller");
    // A parameter of that name is an ordinary one.
    m.uses_varargs = read("varargs") && param("varargs") == std::ssize(m.params);
    m.uses_kwargs = read("kwargs") && param("kwargs") == std::ssize(m.params);
    // The position is compared with the size first because an absent parameter has no default to
    // look up.
    if (const auto at = static_cast<std::size_t>(param("caller"));
        m.uses_caller && at < m.params.size() && !m.defaults[at])
      return fail(
          "When defining macros or call blocks the special \"caller\" argument must be "
          "omitted or be given a default.",
          line);
    return end_tag(end_name);
  }

  bool parse_macro(Stmt& s) {
    s.kind = Stmt::Kind::Macro;
    s.macro = std::make_shared<MacroDef>();
    auto name = expect_name();
    if (!name) return false;
    s.macro->name = *name;
    if (!signature(s.macro->params, s.macro->defaults) || !expect_block_end()) return false;
    return macro_body(*s.macro, "endmacro", s.line);
  }

  bool parse_call_block(Stmt& s) {
    s.kind = Stmt::Kind::CallBlock;
    s.macro = std::make_shared<MacroDef>();
    s.macro->name = "caller";
    s.macro->anonymous = true;
    // The parameters are optional: `call f()` goes straight to the call, while `call(item) f()`
    // first names what the body receives.
    if (is_op("(") && !signature(s.macro->params, s.macro->defaults)) return false;
    s.expr = parse_expression(true);
    if (!s.expr) return false;
    // The outermost node must be the call itself. `call f(1)|upper` parses as a filter around a
    // call and is refused.
    if (s.expr->kind != Expr::Kind::Call) return fail(fmt::format("expected call"), s.line);
    // The block's body takes the name caller, so the call cannot be given another argument of that
    // name.
    for (const auto& [k, v] : s.expr->args.keyword)
      if (k == "caller") return fail("keyword argument repeated: caller", s.line);
    if (!expect_block_end()) return false;
    return macro_body(*s.macro, "endcall", s.line);
  }

  bool parse_filter_block(Stmt& s) {
    s.kind = Stmt::Kind::FilterBlock;
    // The first filter stands directly after the tag, with no `|` before it, so it is parsed
    // outside the loop. Its null input stands for the rendered body.
    s.expr = parse_filter(nullptr);
    if (!s.expr) return false;
    while (skip_op("|")) {
      s.expr = parse_filter(std::move(s.expr));
      if (!s.expr) return false;
    }
    if (!expect_block_end()) return false;
    s.bodies.resize(1);
    std::string end;
    if (!subparse(s.bodies[0], {"endfilter"}, end)) return false;
    return end_tag("endfilter");
  }

  bool parse_with(Stmt& s) {
    s.kind = Stmt::Kind::With;
    // The tag may be empty: `{% with %}` sets nothing and only opens a body.
    while (cur().type != Tok::BlockEnd) {
      if (!s.targets.empty() && !expect_op(",")) return false;
      auto n = expect_target_name();
      if (!n || !expect_op("=")) return false;
      // The name is noted as assigned before its value is parsed, so in a macro body that starts
      // with `with caller = caller` the value does not count as a read of caller.
      for (auto& seen : names_) seen.emplace(*n, false);
      auto e = parse_expression(true);
      if (!e) return false;
      // Targets and values are kept in step, the value of targets[i] being conds[i].
      s.targets.push_back(*n);
      s.conds.push_back(std::move(e));
    }
    next();
    s.bodies.resize(1);
    std::string end;
    if (!subparse(s.bodies[0], {"endwith"}, end)) return false;
    return end_tag("endwith");
  }

  // `autoescape EXPR`: a `with` that sets nothing, whose value the render checks.
  bool parse_autoescape(Stmt& s) {
    s.kind = Stmt::Kind::With;
    s.expr = parse_expression(true);
    if (!s.expr || !expect_block_end()) return false;
    s.bodies.resize(1);
    std::string end;
    if (!subparse(s.bodies[0], {"endautoescape"}, end)) return false;
    return end_tag("endautoescape");
  }

  bool parse_block(Stmt& s) {
    s.kind = Stmt::Kind::Scope;
    auto name = expect_name();
    if (!name) return false;
    // Blocks are named for the whole template, wherever they stand.
    if (!block_names_.insert(*name).second)
      return fail(fmt::format("block '{}' defined twice", *name), s.line);
    s.text = *name;
    // The two words are accepted in this order only; `required scoped` stops at the block end
    // check.
    if (is_name("scoped")) {
      s.scoped = true;
      next();
    }
    if (is_name("required")) {
      s.required = true;
      next();
    }
    if (!expect_block_end()) return false;
    s.bodies.resize(1);
    std::string end;
    // A block is rendered on its own: what it reads does not make the macro around it take
    // varargs, kwargs or a caller.
    auto outer_names = std::exchange(names_, {});
    // A macro inside the block adds its map to the emptied stack, so tracking still works within
    // it.
    const bool ok = subparse(s.bodies[0], {"endblock"}, end);
    names_ = std::move(outer_names);
    if (!ok) return false;
    // A required block is only a place for another template to fill: it holds nothing to print.
    if (s.required) {
      for (const auto& child : s.bodies[0]) {
        if (child.kind != Stmt::Kind::Text || !all_space(child.text))
          return fail("Required blocks can only contain comments or whitespace", s.line);
      }
    }
    // Moves past `endblock`. The block's name may be repeated after it, and then it must match.
    next();
    if (cur().type == Tok::Name) {
      if (cur().text != *name)
        return fail_here(fmt::format("mismatching name '{}' for endblock", cur().text));
      next();
    }
    return expect_block_end();
  }

  // ---- expressions

  // A comma-separated list becomes a tuple. Without `with_condexpr` its items leave out
  // conditional expressions, as the heads of `if`, `elif` and `for` (where "for x in y if c"
  // filters) require.
  ExprPtr parse_tuple(bool with_condexpr) {
    const std::size_t line = cur().line;
    std::vector<ExprPtr> items;
    bool comma = false;
    for (;;) {
      // The first item is parsed without conditions, so there is at least one item when the loop
      // ends and items[0] below exists.
      if (!items.empty()) {
        if (!skip_op(",")) break;
        comma = true;
        // These tokens cannot start a further item, so a comma before them is a trailing one: `1,`
        // is a tuple of one, where `1` is just the number.
        if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || is_op(")") ||
            is_name("if") || is_name("recursive") || is_op("="))
          break;
      }
      auto e = parse_expression(with_condexpr);
      if (!e) return nullptr;
      items.push_back(std::move(e));
    }
    if (!comma) return std::move(items[0]);
    auto t = make(Expr::Kind::Tuple, line);
    t->items = std::move(items);
    return done(std::move(t));
  }

  // The entry for a full expression. Going through here, parse_condexpr and parse_unary, each pair
  // of parentheses in an ordinary expression adds three to the nesting count, so the depth
  // accepted in a template is well below kMaxDepth.
  ExprPtr parse_expression(bool with_cond) {
    Nest nest(*this);
    if (!nest.ok) return nullptr;
    return with_cond ? parse_condexpr() : parse_or();
  }

  ExprPtr parse_condexpr() {
    // Each `else` branch is parsed by a call of its own.
    Nest nest(*this);
    if (!nest.ok) return nullptr;
    const std::size_t line = cur().line;
    auto e = parse_or();
    if (!e) return nullptr;
    while (skip_name("if")) {
      auto c = parse_or();
      if (!c) return nullptr;
      ExprPtr other;
      if (skip_name("else")) {
        other = parse_condexpr();
        if (!other) return nullptr;
      }
      auto n = make(Expr::Kind::Cond, line);
      // The condition is stored first although it is read second: `a if c else b` gives c, a, b.
      // Without `else` the third item is null, and users of the node must allow for that.
      n->items.push_back(std::move(c));
      n->items.push_back(std::move(e));
      n->items.push_back(std::move(other));
      e = done(std::move(n));
      if (!e) return nullptr;
    }
    return e;
  }

  // Each call wraps the tree built so far as the left side, so `a or b or c` becomes (a or b) or
  // c, one level higher per operator.
  ExprPtr binary(std::string op, ExprPtr l, ExprPtr r, std::size_t line) {
    auto n = make(Expr::Kind::Binary, line);
    n->name = std::move(op);
    n->items.push_back(std::move(l));
    n->items.push_back(std::move(r));
    return done(std::move(n));
  }

  ExprPtr parse_or() {
    auto e = parse_and();
    while (e && is_name("or")) {
      const std::size_t line = cur().line;
      next();
      auto r = parse_and();
      if (!r) return nullptr;
      e = binary("or", std::move(e), std::move(r), line);
    }
    return e;
  }

  ExprPtr parse_and() {
    auto e = parse_not();
    while (e && is_name("and")) {
      const std::size_t line = cur().line;
      next();
      auto r = parse_not();
      if (!r) return nullptr;
      e = binary("and", std::move(e), std::move(r), line);
    }
    return e;
  }

  ExprPtr parse_not() {
    // `not` takes a whole comparison as its operand, so `not a == b` negates the result of a == b.
    // It recurses on itself for `not not a`, hence the guard.
    if (is_name("not")) {
      Nest nest(*this);
      if (!nest.ok) return nullptr;
      const std::size_t line = cur().line;
      next();
      auto inner = parse_not();
      if (!inner) return nullptr;
      auto n = make(Expr::Kind::Unary, line);
      n->name = "not";
      n->items.push_back(std::move(inner));
      return done(std::move(n));
    }
    return parse_compare();
  }

  // A chain becomes one node with one more item than operators: `a < b < c` holds a, b, c and two
  // `<`. With no operator the operand comes back unwrapped.
  ExprPtr parse_compare() {
    const std::size_t line = cur().line;
    auto e = parse_math1();
    if (!e) return nullptr;
    ExprPtr cmp;
    for (;;) {
      std::string op;
      if (cur().type == Tok::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == ">" ||
           cur().text == "<=" || cur().text == ">=")) {
        op = cur().text;
        next();
      } else if (is_name("in")) {
        op = "in";
        next();
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        op = "notin";
        next();
        next();
      } else {
        break;
      }
      auto r = parse_math1();
      if (!r) return nullptr;
      if (!cmp) {
        cmp = make(Expr::Kind::Compare, line);
        cmp->items.push_back(std::move(e));
      }
      cmp->ops.push_back(op);
      cmp->items.push_back(std::move(r));
    }
    return cmp ? done(std::move(cmp)) : std::move(e);
  }

  template <typename Sub>
  ExprPtr left_assoc(std::initializer_list<std::string_view> ops, Sub sub) {
    auto e = (this->*sub)();
    while (e && cur().type == Tok::Op &&
           std::find(ops.begin(), ops.end(), cur().text) != ops.end()) {
      const std::string op = cur().text;
      const std::size_t line = cur().line;
      next();
      auto r = (this->*sub)();
      if (!r) return nullptr;
      e = binary(op, std::move(e), std::move(r), line);
    }
    return e;
  }

  // `~` binds tighter than `+` and `-`, so `1 + 2 ~ 3` adds 1 to the joined 2 ~ 3.
  ExprPtr parse_math1() { return left_assoc({"+", "-"}, &Parser::parse_concat); }
  // One node for a whole chain: long concatenations are common and nest no deeper.
  ExprPtr parse_concat() {
    const std::size_t line = cur().line;
    auto e = parse_math2();
    if (!e || !is_op("~")) return e;
    // This Binary node can hold more than two items: `a ~ b ~ c` keeps all three side by side at
    // depth 2. Code that walks Binary nodes must not assume a pair.
    auto n = make(Expr::Kind::Binary, line);
    n->name = "~";
    n->items.push_back(std::move(e));
    while (skip_op("~")) {
      auto r = parse_math2();
      if (!r) return nullptr;
      n->items.push_back(std::move(r));
    }
    return done(std::move(n));
  }
  ExprPtr parse_math2() { return left_assoc({"*", "/", "//", "%"}, &Parser::parse_pow); }
  // Powers also group from the left, so `2 ** 3 ** 2` is (2 ** 3) ** 2, that is 64. A sign belongs
  // to the operand: `-2 ** 2` squares -2 and gives 4.
  ExprPtr parse_pow() { return left_assoc({"**"}, &Parser::parse_unary_filtered); }
  ExprPtr parse_unary_filtered() { return parse_unary(true); }

  ExprPtr parse_unary(bool with_filter) {
    Nest nest(*this);
    if (!nest.ok) return nullptr;
    const std::size_t line = cur().line;
    ExprPtr e;
    if (is_op("-") || is_op("+")) {
      const std::string op = cur().text;
      next();
      // The operand is parsed without its filters, which are left for the outermost sign. So
      // `-1|abs` filters -1, not 1, while `-x.y` still reads the attribute before the sign is
      // applied.
      auto inner = parse_unary(false);
      if (!inner) return nullptr;
      e = make(Expr::Kind::Unary, line);
      e->name = op;
      e->items.push_back(std::move(inner));
      e = done(std::move(e));
    } else {
      e = parse_primary();
    }
    if (!e) return nullptr;
    e = parse_postfix(std::move(e));
    if (e && with_filter) e = parse_filter_expr(std::move(e));
    return e;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    const std::size_t line = t.line;
    if (t.type == Tok::Name) {
      auto e = make(Expr::Kind::Const, line);
      if (t.text == "true" || t.text == "True") {
        e->value = Value(true);
      } else if (t.text == "false" || t.text == "False") {
        e->value = Value(false);
      } else if (t.text == "none" || t.text == "None") {
        e->value = Value::none();
      } else {
        e->kind = Expr::Kind::Name;
        e->name = t.text;
        // Notes a read for each macro body being parsed, unless the name was already met there.
        // The constants above never get this far.
        for (auto& seen : names_) seen.emplace(t.text, true);
      }
      next();
      return done(std::move(e));
    }
    if (t.type == Tok::String) {
      std::string s;
      // Adjacent string literals are joined into one constant, as in Python: `'a' 'b'` is the
      // string ab.
      while (cur().type == Tok::String) {
        s += cur().text;
        next();
      }
      auto e = make(Expr::Kind::Const, line);
      e->value = Value(std::move(s));
      return done(std::move(e));
    }
    if (t.type == Tok::Int || t.type == Tok::Float) {
      auto e = make(Expr::Kind::Const, line);
      if (t.type == Tok::Int) {
        auto v = int_literal(t.text);
        if (!v) return fail_here("integer literal is too large"), nullptr;
        e->value = Value(*v);
      } else {
        e->value = Value(std::strtod(t.text.c_str(), nullptr));
      }
      next();
      return done(std::move(e));
    }
    // Parentheses leave no node of their own. `()` is an empty tuple, `(a)` is just a, and `(a,)`
    // is a tuple of one.
    if (is_op("(")) {
      next();
      if (skip_op(")")) {
        auto e = make(Expr::Kind::Tuple, line);
        return done(std::move(e));
      }
      auto e = parse_tuple(true);
      if (!e || !expect_op(")")) return nullptr;
      return e;
    }
    if (is_op("[")) {
      next();
      auto e = make(Expr::Kind::List, line);
      while (!is_op("]")) {
        if (!e->items.empty() && !expect_op(",")) return nullptr;
        // Allows a trailing comma. A comma with no item before it is still an error, because the
        // first item is parsed without looking for one.
        if (is_op("]")) break;
        auto item = parse_expression(true);
        if (!item) return nullptr;
        e->items.push_back(std::move(item));
      }
      next();
      return done(std::move(e));
    }
    if (is_op("{")) {
      next();
      auto e = make(Expr::Kind::Dict, line);
      while (!is_op("}")) {
        if (!e->items.empty() && !expect_op(",")) return nullptr;
        if (is_op("}")) break;
        auto k = parse_expression(true);
        if (!k || !expect_op(":")) return nullptr;
        auto v = parse_expression(true);
        if (!v) return nullptr;
        // Keys and values alternate in one list, so a dict of two entries has four items. Repeated
        // keys are kept as written.
        e->items.push_back(std::move(k));
        e->items.push_back(std::move(v));
      }
      next();
      return done(std::move(e));
    }
    unexpected();
    return nullptr;
  }

  ExprPtr parse_postfix(ExprPtr e) {
    while (e) {
      if (is_op(".") || is_op("[")) {
        e = parse_subscript(std::move(e));
      } else if (is_op("(")) {
        e = parse_call(std::move(e));
      } else {
        break;
      }
    }
    return e;
  }

  // Handles what may follow a finished operand: filters, tests and calls of their result. A `.`
  // after a filter name is part of that name, as dotted_name reads it, and not an attribute of the
  // result.
  ExprPtr parse_filter_expr(ExprPtr e) {
    while (e) {
      if (is_op("|")) {
        next();
        e = parse_filter(std::move(e));
      } else if (is_name("is")) {
        e = parse_test(std::move(e));
      } else if (is_op("(")) {
        e = parse_call(std::move(e));
      } else {
        break;
      }
    }
    return e;
  }

  ExprPtr parse_subscript(ExprPtr e) {
    const std::size_t line = cur().line;
    if (skip_op(".")) {
      if (cur().type == Tok::Name) {
        auto n = make(Expr::Kind::Attr, line);
        n->name = cur().text;
        next();
        n->items.push_back(std::move(e));
        return done(std::move(n));
      }
      // A number after the dot is an index: `x.0` gives the same Item node as `x[0]`.
      if (cur().type == Tok::Int) {
        auto idx = make(Expr::Kind::Const, line);
        auto v = int_literal(cur().text);
        if (!v) return fail_here("integer literal is too large"), nullptr;
        idx->value = Value(*v);
        next();
        auto n = make(Expr::Kind::Item, line);
        n->items.push_back(std::move(e));
        n->items.push_back(done(std::move(idx)));
        return done(std::move(n));
      }
      unexpected();
      return nullptr;
    }
    next();  // "["
    // As jinja2 reads it: items apart by commas, with no trailing comma; none or several make
    // a tuple, in which a slice cannot stand (Python refuses `x[1, 2:5]`).
    std::vector<ExprPtr> parts;
    while (!is_op("]")) {
      if (!parts.empty() && !expect_op(",")) return nullptr;
      auto part = parse_subscribed();
      if (!part) return nullptr;
      parts.push_back(std::move(part));
    }
    next();  // "]"
    ExprPtr index;
    // One part is the index itself, so `x[1]` looks up 1 and not a tuple holding 1.
    if (parts.size() == 1) {
      index = std::move(parts[0]);
    } else {
      for (const auto& p : parts)
        if (bare_slice(*p))
          return fail("invalid syntax: a slice in a tuple subscript", p->line), nullptr;
      index = make(Expr::Kind::Tuple, line);
      index->items = std::move(parts);
      index = done(std::move(index));
      if (!index) return nullptr;
    }
    if (bare_slice(*index)) {
      // Puts the subscripted value in the place left for it. Only now is the slice complete, so
      // this is also where its depth is set. A slice already applied, like the index in
      // `x[y[1:2]]`, has that place filled and goes on as an ordinary index.
      index->items[0] = std::move(e);
      return done(std::move(index));
    }
    auto n = make(Expr::Kind::Item, line);
    n->items.push_back(std::move(e));
    n->items.push_back(std::move(index));
    return done(std::move(n));
  }

  // A slice as parse_subscribed gives it, not yet applied to a value (`y[1:2]` is applied).
  static bool bare_slice(const Expr& e) {
    return e.kind == Expr::Kind::Slice && e.items.size() == 4 && !e.items[0];
  }

  // One subscript: an expression or a slice (start:stop:step with parts optional). A slice
  // comes back as a Slice node whose first item is left for the subscripted value.
  ExprPtr parse_subscribed() {
    const std::size_t line = cur().line;
    ExprPtr start;
    if (!is_op(":")) {
      start = parse_expression(true);
      if (!start) return nullptr;
      if (!is_op(":")) return start;
    }
    next();
    auto s = make(Expr::Kind::Slice, line);
    // Value, start, stop and step, with null for a part left out: `x[1:5:2]` ends up as x, 1, 5, 2
    // and `x[:3]` as x, null, 3, null. The node is returned without done, which is left to
    // parse_subscript.
    s->items.resize(4);
    s->items[1] = std::move(start);
    if (!is_op("]") && !is_op(",") && !is_op(":")) {
      s->items[2] = parse_expression(true);
      if (!s->items[2]) return nullptr;
    }
    if (skip_op(":") && !is_op("]") && !is_op(",")) {
      s->items[3] = parse_expression(true);
      if (!s->items[3]) return nullptr;
    }
    return s;
  }

  bool call_args(CallArgs& args) {
    if (!expect_op("(")) return false;
    // Tells whether a comma is due. Arguments go into two lists, so testing one of them for
    // emptiness would not do.
    bool first = true;
    while (!is_op(")")) {
      if (!first && !expect_op(",")) return false;
      first = false;
      if (is_op(")")) break;
      if (is_op("*") || is_op("**")) return fail_here("'*' and '**' arguments are not supported");
      // A name followed by `=` is a keyword argument; any other start is a positional one. It
      // takes the lookahead to tell `f(a=1)` from `f(a)`.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string key = cur().text;
        // Python refuses the call when it compiles the template.
        for (const auto& [k, v] : args.keyword)
          if (k == key) return fail_here(fmt::format("keyword argument repeated: {}", key));
        next();
        next();
        auto v = parse_expression(true);
        if (!v) return false;
        args.keyword.emplace_back(std::move(key), std::move(v));
      } else {
        // Positional arguments must come first: `f(a=1, 2)` is refused.
        if (!args.keyword.empty()) return fail_here("invalid syntax for function call expression");
        auto v = parse_expression(true);
        if (!v) return false;
        args.positional.push_back(std::move(v));
      }
    }
    next();
    return true;
  }

  // The called expression is the node's only item, and the arguments are held apart in args. It
  // may be any expression, so `f(1)(2)` is a call whose item is a call.
  ExprPtr parse_call(ExprPtr e) {
    auto n = make(Expr::Kind::Call, cur().line);
    n->items.push_back(std::move(e));
    if (!call_args(n->args)) return nullptr;
    return done(std::move(n));
  }

  // Joins names with dots into one, so a filter or test called a.b is looked up under that whole
  // name.
  std::optional<std::string> dotted_name() {
    auto n = expect_name();
    if (!n) return std::nullopt;
    while (is_op(".")) {
      next();
      auto more = expect_name();
      if (!more) return std::nullopt;
      *n += "." + *more;
    }
    return n;
  }

  // The stream must be at the filter's name, with the `|` already skipped. The value to filter is
  // the only item and may be null for block forms; arguments in parentheses are optional.
  ExprPtr parse_filter(ExprPtr e) {
    const std::size_t line = cur().line;
    auto name = dotted_name();
    if (!name) return nullptr;
    auto n = make(Expr::Kind::Filter, line);
    n->name = *name;
    n->items.push_back(std::move(e));
    if (is_op("(") && !call_args(n->args)) return nullptr;
    return done(std::move(n));
  }

  ExprPtr parse_test(ExprPtr e) {
    const std::size_t line = cur().line;
    next();  // "is"
    // `is not` is kept as a flag on the node, so the test itself is looked up under its plain
    // name.
    const bool negated = skip_name("not");
    auto name = dotted_name();
    if (!name) return nullptr;
    auto n = make(Expr::Kind::Test, line);
    n->name = *name;
    n->negated = negated;
    n->items.push_back(std::move(e));
    const Token& t = cur();
    if (is_op("(")) {
      // A test may take one argument without parentheses. It is a single operand with its
      // subscripts and calls, so `x is divisibleby 3 + 1` reads as (x is divisibleby 3) + 1. The
      // words else, or and and end the test instead of becoming its argument.
      if (!call_args(n->args)) return nullptr;
    } else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Int ||
                t.type == Tok::Float || is_op("[") || is_op("{")) &&
               !(t.type == Tok::Name && (t.text == "else" || t.text == "or" || t.text == "and"))) {
      if (is_name("is")) return fail_here("you cannot chain multiple tests with is"), nullptr;
      auto arg = parse_primary();
      if (!arg) return nullptr;
      arg = parse_postfix(std::move(arg));
      if (!arg) return nullptr;
      n->args.positional.push_back(std::move(arg));
    }
    return done(std::move(n));
  }

  // Not changed after construction, which is what lets methods hold references to tokens while the
  // position moves.
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  // A name is entered before its block's body is parsed, so a block nested in another of the same
  // name is refused too.
  std::set<std::string> block_names_;
  // Shared by statements and expressions, so both draw on the same limit.
  std::size_t nesting_ = 0;
  // Holds a value once anything has failed, and is not cleared again.
  std::optional<SyntaxFailure> error_;
  // Per macro body being parsed: each name met, and whether it was first read (or assigned).
  std::vector<std::map<std::string, bool>> names_;
};

}  // namespace

// Takes over the tokens and returns either the finished tree or the first failure with its line.
// declare_frame_locals changes the tree in place and is skipped when there is none.
std::expected<Body, SyntaxFailure> parse(std::vector<Token> tokens) {
  auto body = Parser(std::move(tokens)).run();
  if (body) declare_frame_locals(*body);
  return body;
}

}  // namespace qm::support::tmpl
