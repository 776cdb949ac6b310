// Which names start undefined in each frame. The engine resolves names when it compiles a
// template: a name that a frame (the template, a loop body, a macro, a `with`, `filter` or
// block `set` body) assigns before reading it belongs to that frame from its start, so
// reading it before the assignment, here or in a frame nested inside, gives an undefined
// value and not the variable of the same name. This pass follows the engine's rules and puts
// a Declare statement listing those names at the start of each frame.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/template/parser.hpp"

namespace qm::support::tmpl {
namespace frame_locals {
namespace {

enum class Load { Param, Resolve, Alias, Undefined };

// A frame's names. A branch of an `if` holds only what it adds to `base`, the symbols it
// starts from, so that an `if` costs what its branches hold and not the whole frame.
struct Symbols {
  explicit Symbols(const Symbols* p = nullptr, const Symbols* b = nullptr) : parent(p), base(b) {}
  const Symbols* parent;
  const Symbols* base;
  std::map<std::string, Load, std::less<>> refs;
  std::set<std::string, std::less<>> stores;

  bool own_ref(std::string_view name) const {
    for (const Symbols* s = this; s; s = s->base)
      if (s->refs.contains(name)) return true;
    return false;
  }
  bool own_store(std::string_view name) const {
    for (const Symbols* s = this; s; s = s->base)
      if (s->stores.contains(name)) return true;
    return false;
  }
  bool has_ref(std::string_view name) const {
    return own_ref(name) || (parent && parent->has_ref(name));
  }
  void load(const std::string& name) {
    if (!has_ref(name)) refs[name] = Load::Resolve;
  }
  void store(const std::string& name) {
    stores.insert(name);
    if (!own_ref(name))
      refs[name] = parent && parent->has_ref(name) ? Load::Alias : Load::Undefined;
  }
  void param(const std::string& name) {
    stores.insert(name);
    refs[name] = Load::Param;
  }
  // After an `if`: a name that not every branch assigns keeps the value from outside.
  void merge(const std::vector<Symbols>& branches) {
    std::map<std::string, std::size_t> counts;
    for (const auto& b : branches)
      for (const auto& name : b.stores)
        if (!own_store(name)) ++counts[name];
    for (const auto& b : branches) {
      for (const auto& [name, load] : b.refs) refs[name] = load;
      stores.insert(b.stores.begin(), b.stores.end());
    }
    for (const auto& [name, count] : counts)
      if (count != branches.size())
        refs[name] = parent && parent->has_ref(name) ? Load::Alias : Load::Resolve;
  }
};

void loads(const Expr* e, Symbols& sym) {
  if (!e) return;
  if (e->kind == Expr::Kind::Name) sym.load(e->name);
  for (const auto& i : e->items) loads(i.get(), sym);
  for (const auto& a : e->args.positional) loads(a.get(), sym);
  for (const auto& [k, a] : e->args.keyword) loads(a.get(), sym);
}

void stores(const Expr& target, Symbols& sym, bool as_param) {
  if (target.kind == Expr::Kind::Name) {
    if (as_param)
      sym.param(target.name);
    else
      sym.store(target.name);
  }
  for (const auto& i : target.items) stores(*i, sym, as_param);
}

void visit(const Body& body, Symbols& sym);

// An `if` with its `elif`s, as the engine nests them: the `elif`s form one branch.
void visit_if(const Stmt& s, std::size_t first, std::size_t last, bool with_else, Symbols& sym) {
  loads(s.conds[first].get(), sym);
  std::vector<Symbols> branches(3, Symbols(sym.parent, &sym));
  visit(s.bodies[first], branches[0]);
  for (std::size_t i = first + 1; i < last; ++i) visit_if(s, i, i + 1, false, branches[1]);
  if (with_else) visit(s.bodies.back(), branches[2]);
  sym.merge(branches);
}

// What a statement does to the names of the frame it is in; nested frames are left for later.
void visit(const Stmt& s, Symbols& sym) {
  switch (s.kind) {
    case Stmt::Kind::Output:
    case Stmt::Kind::For:
    case Stmt::Kind::CallBlock:
    case Stmt::Kind::FilterBlock:
      loads(s.expr.get(), sym);
      break;
    case Stmt::Kind::If:
      visit_if(s, 0, s.conds.size(), s.bodies.size() > s.conds.size(), sym);
      break;
    case Stmt::Kind::Set:
      loads(s.expr.get(), sym);
      if (s.target)
        stores(*s.target, sym, false);
      else
        sym.load(s.targets[0]);
      break;
    case Stmt::Kind::SetBlock:
      stores(*s.target, sym, false);
      break;
    case Stmt::Kind::Macro:
      sym.store(s.macro->name);
      break;
    case Stmt::Kind::With:
      for (const auto& c : s.conds) loads(c.get(), sym);
      loads(s.expr.get(), sym);
      break;
    default:
      break;
  }
}

void visit(const Body& body, Symbols& sym) {
  for (const auto& s : body) visit(s, sym);
}

void frames_within(Body& body, const Symbols& sym);

// Declares the frame's own names, then looks at the frames inside it.
void finish(Body& body, const Symbols& sym) {
  Stmt declare(Stmt::Kind::Declare);  // sorted, as the map is
  for (const auto& [name, load] : sym.refs)
    if (load == Load::Undefined) declare.targets.push_back(name);
  if (!declare.targets.empty()) body.insert(body.begin(), std::move(declare));
  frames_within(body, sym);
}

void macro_frame(MacroDef& m, const Symbols* parent) {
  Symbols f{parent};
  for (const auto& p : m.params) f.param(p);
  for (const auto& d : m.defaults) loads(d.get(), f);
  visit(m.body, f);
  if (m.uses_caller) f.param("caller");
  if (m.uses_varargs) f.param("varargs");
  if (m.uses_kwargs) f.param("kwargs");
  finish(m.body, f);
}

void frames_within(Body& body, const Symbols& sym) {
  for (auto& s : body) {
    switch (s.kind) {
      case Stmt::Kind::If:
        for (auto& b : s.bodies) frames_within(b, sym);
        break;
      case Stmt::Kind::For: {
        Symbols f{&sym};
        f.param("loop");
        stores(*s.target, f, true);
        visit(s.bodies[0], f);
        finish(s.bodies[0], f);
        if (s.bodies.size() > 1) {
          Symbols e{&sym};
          visit(s.bodies[1], e);
          finish(s.bodies[1], e);
        }
        break;
      }
      case Stmt::Kind::Macro:
      case Stmt::Kind::CallBlock:
        macro_frame(*s.macro, &sym);
        break;
      case Stmt::Kind::FilterBlock:
      case Stmt::Kind::SetBlock: {
        Symbols f{&sym};
        visit(s.bodies[0], f);
        if (s.kind == Stmt::Kind::FilterBlock) loads(s.expr.get(), f);
        finish(s.bodies[0], f);
        break;
      }
      case Stmt::Kind::With: {
        Symbols f{&sym};
        for (const auto& t : s.targets) f.store(t);
        visit(s.bodies[0], f);
        finish(s.bodies[0], f);
        break;
      }
      case Stmt::Kind::Scope: {
        // A block is rendered on its own: it sees the template's variables, not the frame
        // around it.
        Symbols f;
        visit(s.bodies[0], f);
        finish(s.bodies[0], f);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace
}  // namespace frame_locals

void declare_frame_locals(Body& body) {
  using namespace frame_locals;
  Symbols root;
  visit(body, root);
  finish(body, root);
}

}  // namespace qm::support::tmpl
