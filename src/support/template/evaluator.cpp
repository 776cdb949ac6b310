#include "support/template/evaluator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#include "support/template/builtins.hpp"
#include "support/template/pystr.hpp"

namespace qm::support::tmpl {

namespace {
const Value kUnset = Value::undefined("");

// Whether `s` is the literal: its length is known here, so no library call compares.
template <std::size_t N>
bool is(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}
}  // namespace

namespace {
// Names of a scope differ mostly in their length or first letter, seen before any call.
bool same_name(const std::string& k, std::string_view name) {
  return k.size() == name.size() && (name.empty() || k[0] == name[0]) &&
         std::memcmp(k.data(), name.data(), name.size()) == 0;
}
}  // namespace

const Value* Scope::find(std::string_view name) const {
  bool in_block = false;
  for (const Scope* s = this; s; s = s->parent.get()) {
    for (const auto& [k, v] : s->vars)
      if (same_name(k, name)) return &v;
    if (!in_block && s->unset && std::binary_search(s->unset->begin(), s->unset->end(), name))
      return &kUnset;
    in_block = in_block || s->block;
  }
  return nullptr;
}

void Scope::set(std::string_view name, Value v) {
  for (auto& [k, old] : vars) {
    if (same_name(k, name)) {
      old = std::move(v);
      return;
    }
  }
  vars.emplace_back(std::string(name), std::move(v));
}

namespace {
// `x|list` where nothing but this expression holds the list `x` (`range(n)|list`, a filter's
// lazy result): the result takes its items rather than a copy of them held beside it, which
// would halve the size of a list the budget lets a template build. Nobody can tell the two
// apart; a list that a name, a collection or a loop holds is copied, as Python copies it.
std::optional<Value> take_sole_list(Value& v) {
  auto* p = std::get_if<ListPtr>(&v.data);
  if (!p || p->use_count() != 1) return std::nullopt;
  return Value::list(std::move((*p)->items));
}
}  // namespace

std::string undefined_message(const Value& v) {
  if (auto* u = std::get_if<Value::Undefined>(&v.data); u && u->hint) return u->hint->bytes();
  return "value is undefined";
}

namespace {

struct Macro final : Object {
  std::shared_ptr<const MacroDef> def;
  // Weak: the scope that defines a macro also holds it, and a strong link would be a cycle.
  std::weak_ptr<Scope> closure;
  Value caller;  // set for the macro a call block passes as `caller`
  ~Macro() override { release_held(*this); }
  void release(std::vector<Value>& out) override { out.push_back(std::move(caller)); }

  std::string type_name() const override { return "Macro"; }
  bool callable() const override { return true; }
  Value attr(std::string_view name) const override {
    if (name == "name") return def->anonymous ? Value::none() : Value(def->name);
    if (name == "arguments") {
      Values names(def->params.begin(), def->params.end());
      return Value::list(std::move(names), true);
    }
    if (name == "catch_kwargs") return Value(def->uses_kwargs);
    if (name == "catch_varargs") return Value(def->uses_varargs);
    if (name == "caller") return Value(def->uses_caller);
    return Object::attr(name);
  }
  std::string str() const override {
    return def->anonymous ? "<Macro anonymous>" : fmt::format("<Macro '{}'>", def->name);
  }

  Result call(Evaluator& ev, Args& args) override {
    auto scope = bind(ev, args);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto out = ev.run_macro(def->body, std::move(*scope));
    if (!out) return std::unexpected(out.error());
    return Value(std::move(*out));
  }

  // The scope of a call: the arguments bound to the parameters, defaults worked out.
  std::expected<ScopePtr, std::string> bind(Evaluator& ev, Args& args) const {
    auto scope = make_charged<Scope>();
    scope->parent = closure.lock();
    const auto& params = def->params;
    scope->vars.reserve(params.size() + 1);
    // Which parameters the call gives: a few are marked in place, more in a block.
    bool few[16] = {};
    std::unique_ptr<bool[]> more;
    if (params.size() > std::size(few)) more = std::make_unique<bool[]>(params.size());
    bool* const given = more ? more.get() : few;
    Values varargs;
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
      if (i < params.size()) {
        scope->set(params[i], args.positional[i]);
        given[i] = true;
      } else if (def->uses_varargs) {
        varargs.push_back(args.positional[i]);
      } else {
        return std::unexpected(
            fmt::format("macro '{}' takes not more than {} argument(s)", def->name, params.size()));
      }
    }
    DictData kwargs;
    Value caller_arg = caller;
    // A parameter named `caller` takes the caller like any other argument.
    const bool caller_param = std::find(params.begin(), params.end(), "caller") != params.end();
    for (auto& [k, v] : args.keyword) {
      // A parameter already given by position leaves its keyword to `kwargs`.
      auto it = std::find(params.begin(), params.end(), k);
      const auto i = static_cast<std::size_t>(it - params.begin());
      if (it != params.end() && !given[i]) {
        scope->set(k, v);
        given[i] = true;
      } else if (k == "caller" && def->uses_caller) {
        caller_arg = v;
      } else if (def->uses_kwargs) {
        kwargs.put(Value(k), v);
      } else {
        return std::unexpected(
            fmt::format("macro '{}' takes no keyword argument '{}'", def->name, k));
      }
    }
    if (def->uses_varargs) scope->set("varargs", Value::list(std::move(varargs), true));
    if (def->uses_kwargs) scope->set("kwargs", Value::dict(std::move(kwargs)));
    if (def->uses_caller && !caller_param) {
      if (caller_arg.is_undefined()) caller_arg = Value::undefined("No caller defined");
      scope->set("caller", caller_arg);
    }
    // A default names the macro's own parameters, not the variables they hide: one not given
    // is undefined until its own default is set.
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!given[i])
        scope->set(params[i], Value::undefined(fmt::format("'{}' is undefined", params[i])));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (given[i]) continue;
      if (def->defaults[i]) {
        // Defaults are evaluated at call time, seeing the parameters before them.
        auto v = ev.evaluate(*def->defaults[i], scope);
        if (!v) return std::unexpected(v.error());
        scope->set(params[i], std::move(*v));
      } else {
        scope->set(params[i],
                   Value::undefined(fmt::format("parameter '{}' was not provided", params[i])));
      }
    }
    return scope;
  }
};

struct Loop final : Object, std::enable_shared_from_this<Loop> {
  // The items gone over: a list's, or the integers of a range, which are not built.
  Values items;
  std::optional<IntRange> range;
  std::size_t index = 0;
  Value last_changed = Value::undefined("");
  bool changed_once = false;
  ~Loop() override { release_held(*this); }
  void release(std::vector<Value>& out) override {
    // Texts and numbers hold nothing: they are freed with the items.
    for (auto& x : items)
      if (x.list() || x.dict() || x.object()) out.push_back(std::move(x));
    items.clear();
    out.push_back(std::move(last_changed));
  }

  std::size_t size() const { return range ? static_cast<std::size_t>(range->count) : items.size(); }
  Value item(std::size_t k) const { return range ? Value(range->at(k)) : items[k]; }
  std::string type_name() const override { return "LoopContext"; }
  std::string str() const override { return fmt::format("<LoopContext {}/{}>", index + 1, size()); }
  Value attr(std::string_view name) const override;
};

struct LoopMethod final : Object {
  std::shared_ptr<Loop> loop;
  bool cycle = false;
  void release(std::vector<Value>& out) override { out.push_back(Value::of(std::move(loop))); }
  std::string type_name() const override { return "method"; }
  bool callable() const override { return true; }
  Result call(Evaluator&, Args& args) override {
    if (cycle) {
      if (!args.keyword.empty() || args.positional.empty())
        return std::unexpected(std::string("no items for cycling given"));
      return args.positional[loop->index % args.positional.size()];
    }
    Value now = Value::list(args.positional);
    if (!loop->changed_once || !equal(now, loop->last_changed)) {
      loop->changed_once = true;
      loop->last_changed = std::move(now);
      return Value(true);
    }
    return Value(false);
  }
};

Value Loop::attr(std::string_view name) const {
  const auto n = static_cast<std::int64_t>(size());
  const auto i = static_cast<std::int64_t>(index);
  if (name == "index") return Value(i + 1);
  if (name == "index0") return Value(i);
  if (name == "revindex") return Value(n - i);
  if (name == "revindex0") return Value(n - i - 1);
  if (name == "first") return Value(i == 0);
  if (name == "last") return Value(i == n - 1);
  if (name == "length") return Value(n);
  if (name == "depth") return Value(std::int64_t{1});
  if (name == "depth0") return Value(std::int64_t{0});
  if (name == "previtem")
    return i > 0 ? item(index - 1) : Value::undefined("there is no previous item");
  if (name == "nextitem")
    return i + 1 < n ? item(index + 1) : Value::undefined("there is no next item");
  if (name == "cycle" || name == "changed") {
    auto m = make_charged<LoopMethod>();
    m->loop = std::const_pointer_cast<Loop>(shared_from_this());
    m->cycle = name == "cycle";
    return Value::of(m);
  }
  return Object::attr(name);
}

}  // namespace

bool Evaluator::fail(std::string message, std::size_t line) {
  if (!error_) error_ = RenderFailure{std::move(message), line ? line : line_};
  return false;
}

template <typename T>
std::optional<T> Evaluator::settle(std::expected<T, std::string> r, std::size_t line) {
  if (r) return std::move(*r);
  if (!error_) fail(r.error(), line);
  return std::nullopt;
}

void Output::append(std::string_view s) {
  const std::size_t size = text_.size() + s.size();
  if (size > text_.capacity()) {
    // Room doubles, as the string's own growth would, each step charged before it is taken.
    const std::size_t room = std::max(size, 2 * text_.capacity());
    if (room > charged_) {
      charge(room - charged_);
      charged_ = room;
    }
    text_.reserve(room);
  }
  text_ += s;
}

std::string Output::take() {
  refund(charged_);
  charged_ = 0;
  return std::move(text_);
}

bool Evaluator::emit(Output& out, std::string_view text, std::size_t line) {
  if (auto f = take_fault()) return fail(std::move(*f), line);
  if (auto big = too_large(out.size() + text.size())) return fail(*big, line);
  out.append(text);
  return true;
}

bool Evaluator::fail_undefined(const Value& v, std::size_t line) {
  return fail(undefined_message(v), line);
}

std::expected<std::string, RenderFailure> Evaluator::render(const Body& body, ScopePtr globals,
                                                            std::uint64_t memory_limit) {
  reset_work();
  (void)take_fault();
  const MemoryBudget budget(memory_limit);
  // Memory may run out below the size limit (a 2 GiB address space, many values at once):
  // the render fails with an error, and what it built is freed before the error is made.
  std::string message(kOutOfMemory);
  try {
    Output out;
    // The template's own names live in a frame over its variables, which blocks still see.
    auto top = make_charged<Scope>();
    top->parent = std::move(globals);
    top_ = top;
    const bool ok = exec(body, top, out);
    top_.reset();
    if (!ok) return std::unexpected(*error_);
    return out.take();
  } catch (const OverBudget&) {
    message = over_budget_error();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  top_.reset();
  reset_work();
  (void)take_fault();
  return std::unexpected(RenderFailure{std::move(message), line_});
}

Result Evaluator::evaluate(const Expr& e, const ScopePtr& scope) {
  auto v = eval(e, scope);
  if (!v) {
    std::string m = error_->message;
    error_.reset();
    return std::unexpected(std::move(m));
  }
  return std::move(*v);
}

std::expected<std::string, std::string> Evaluator::run_macro(const Body& body, ScopePtr scope) {
  Output out;
  const std::size_t line = line_;
  if (!exec(body, scope, out)) {
    // The failure keeps the line where it happened inside the macro.
    return std::unexpected(std::string());
  }
  line_ = line;
  return out.take();
}

Value Evaluator::getattr(const Value& obj, std::string_view name) {
  if (auto* o = obj.object()) return o->attr(name);
  const bool plain = !obj.list() || obj.list()->kind.empty();
  if (auto m = plain ? find_method(obj, name) : std::nullopt) return std::move(*m);
  if (auto n = number_attr(obj, name)) return std::move(*n);
  if (auto* d = obj.dict()) {
    if (auto* v = d->find(name)) return *v;
  }
  if (auto* l = obj.list(); l && !l->fields.empty()) {
    for (std::size_t i = 0; i < l->fields.size(); ++i)
      if (l->fields[i] == name) return l->items[i];
  }
  return Value::undefined(fmt::format(
      "'{}' has no attribute '{}'",
      [&] {
        if (obj.is_none()) return std::string("None");
        return type_name(obj) + " object";
      }(),
      name));
}

Result Evaluator::getitem(const Value& obj, const Value& key) {
  if (obj.is_undefined()) return std::unexpected(undefined_message(obj));
  auto index = [&](std::size_t size) -> std::optional<std::size_t> {
    auto i = as_int(key);
    if (!i) return std::nullopt;
    const auto n = static_cast<std::int64_t>(size);
    const std::int64_t at = *i < 0 ? *i + n : *i;
    if (at < 0 || at >= n) return std::nullopt;
    return static_cast<std::size_t>(at);
  };
  if (auto* l = obj.list()) {
    if (auto i = l->kind.empty() ? index(l->items.size()) : std::nullopt) return l->items[*i];
  } else if (auto* t = obj.text()) {
    if (as_int(key)) {
      const CodePoints cps(*t);
      if (auto i = index(cps.size())) return Value(std::string(cps[*i]));
    }
  } else if (auto* d = obj.dict()) {
    if (auto* v = d->find(key)) return *v;
  } else if (auto* o = obj.object()) {
    if (auto* k = key.string()) return o->attr(*k);
  }
  if (auto* k = key.string()) {
    Value v = getattr(obj, *k);
    if (!v.is_undefined()) return v;
    if (obj.dict()) return v;
  }
  if (obj.dict())
    return Value::undefined(fmt::format("'dict object' has no attribute {}", repr(key)));
  return Value::undefined(fmt::format("'{} object' has no element {}", type_name(obj), repr(key)));
}

Result Evaluator::call(const Value& callee, Args& args) {
  if (callee.is_undefined()) return std::unexpected(undefined_message(callee));
  auto* o = callee.object();
  if (!o || !o->callable())
    return std::unexpected(fmt::format("'{}' object is not callable", type_name(callee)));
  return o->call(*this, args);
}

Result Evaluator::apply_filter(std::string_view name, const Value& v, Args& args) {
  const FilterFn f = find_filter(name);
  if (!f) return std::unexpected(fmt::format("no filter named '{}'", name));
  return within_limit(f(*this, v, args));
}

std::expected<bool, std::string> Evaluator::apply_test(std::string_view name, const Value& v,
                                                       Args& args) {
  const TestFn t = find_test(name);
  if (!t) return std::unexpected(fmt::format("no test named '{}'", name));
  return t(*this, v, args);
}

std::optional<Args> Evaluator::eval_args(const CallArgs& a, const ScopePtr& scope) {
  Args args;
  args.positional.reserve(a.positional.size());
  for (const auto& p : a.positional) {
    auto v = eval(*p, scope);
    if (!v) return std::nullopt;
    args.positional.push_back(std::move(*v));
  }
  for (const auto& [k, p] : a.keyword) {
    auto v = eval(*p, scope);
    if (!v) return std::nullopt;
    args.keyword.emplace_back(k, std::move(*v));
  }
  return args;
}

namespace {

// `r` is read only after the overflow check has written it.
std::optional<std::int64_t> checked(bool overflow, const std::int64_t* r) {
  if (overflow) return std::nullopt;
  return *r;
}

// Python's float % and //: the remainder takes the divisor's sign, a zero one included, and
// the quotient is rounded so that the two agree.
double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m == 0) return std::copysign(0.0, b);
  if ((m < 0) != (b < 0)) m += b;
  return m;
}

double py_floordiv(double a, double b) {
  const double m = std::fmod(a, b);
  double div = (a - m) / b;
  if (m != 0 && ((b < 0) != (m < 0))) div -= 1.0;
  if (div == 0) return std::copysign(0.0, a / b);
  double q = std::floor(div);
  if (div - q > 0.5) q += 1.0;
  return q;
}

// Python's int / int: the exact quotient rounded once. Beyond 2**53 converting each operand
// to a double first would round twice.
double int_true_divide(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (a >= -kExact && a <= kExact && b >= -kExact && b <= kExact)
    return static_cast<double>(a) / static_cast<double>(b);
  const auto magnitude = [](std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  };
  const std::uint64_t x = magnitude(a), y = magnitude(b);
  const bool negative = (a < 0) != (b < 0);
  if (x == 0) return negative ? -0.0 : 0.0;
  // Scale so that the integer quotient has 56 or 57 bits: the 53 kept, a rounding bit, and
  // below them a bit that also stands for a nonzero remainder, so that the one conversion
  // to double rounds as the exact quotient would.
  const int shift =
      std::max(0, 56 + static_cast<int>(std::bit_width(y)) - static_cast<int>(std::bit_width(x)));
  const unsigned __int128 n = static_cast<unsigned __int128>(x) << shift;
  const auto q = static_cast<std::uint64_t>(n / y);
  const bool inexact = n % y != 0;
  const double r = std::ldexp(static_cast<double>(q | (inexact ? 1U : 0U)), -shift);
  return negative ? -r : r;
}

}  // namespace

std::optional<Value> Evaluator::binary(const Expr& e, const Value& a, const Value& b) {
  const std::string_view op = e.name;
  if (a.is_undefined()) return fail_undefined(a, e.line), std::nullopt;
  // Formatting takes an undefined value as its one argument.
  if (b.is_undefined() && !(is(op, "%") && a.string()))
    return fail_undefined(b, e.line), std::nullopt;
  auto unsupported = [&]() -> std::optional<Value> {
    fail(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a),
                     type_name(b)),
         e.line);
    return std::nullopt;
  };
  // Python's float power: a zero to a negative power fails, and a negative number to a
  // fractional power gives a complex number, which this engine does not have.
  auto float_pow = [&](double x, double y) -> std::optional<Value> {
    if (x == 0 && y < 0 && std::isfinite(y))
      return fail("0.0 cannot be raised to a negative power", e.line), std::nullopt;
    if (x < 0 && std::isfinite(x) && std::isfinite(y) && y != std::floor(y))
      return fail("complex numbers are not supported", e.line), std::nullopt;
    const double r = std::pow(x, y);
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y))
      return fail("numerical result out of range", e.line), std::nullopt;
    return Value(r);
  };
  // Numbers are bools, ints and floats (the variant's kinds 2 to 4).
  auto numeric = [](const Value& v) { return v.data.index() >= 2 && v.data.index() <= 4; };
  const bool numbers = numeric(a) && numeric(b);
  const auto ai = numbers ? as_int(a) : std::nullopt, bi = numbers ? as_int(b) : std::nullopt;
  const auto an = numbers ? as_number(a) : std::nullopt, bn = numbers ? as_number(b) : std::nullopt;
  if (ai && bi) {
    std::int64_t r = 0;
    std::optional<std::int64_t> res;
    if (is(op, "+")) {
      res = checked(__builtin_add_overflow(*ai, *bi, &r), &r);
    } else if (is(op, "-")) {
      res = checked(__builtin_sub_overflow(*ai, *bi, &r), &r);
    } else if (is(op, "*")) {
      res = checked(__builtin_mul_overflow(*ai, *bi, &r), &r);
    } else if (is(op, "/")) {
      if (*bi == 0) return fail("division by zero", e.line), std::nullopt;
      return Value(int_true_divide(*ai, *bi));
    } else if (is(op, "//") || is(op, "%")) {
      if (*bi == 0)
        return fail(is(op, "%") ? "integer modulo by zero" : "integer division or modulo by zero",
                    e.line),
               std::nullopt;
      if (*ai == std::numeric_limits<std::int64_t>::min() && *bi == -1) {
        if (is(op, "%")) return Value(std::int64_t{0});
        return fail("integer result out of range", e.line), std::nullopt;
      }
      std::int64_t q = *ai / *bi, m = *ai % *bi;
      if (m != 0 && ((m < 0) != (*bi < 0))) {
        --q;
        m += *bi;
      }
      return Value(is(op, "%") ? m : q);
    } else if (is(op, "**")) {
      if (*bi < 0) return float_pow(static_cast<double>(*ai), static_cast<double>(*bi));
      std::int64_t acc = 1, base = *ai;
      bool over = false;
      for (std::int64_t k = *bi; k > 0 && !over; k >>= 1) {
        if (k & 1) over = __builtin_mul_overflow(acc, base, &acc);
        if (k > 1 && !over) over = __builtin_mul_overflow(base, base, &base);
      }
      res = checked(over, &acc);
    }
    if (!res) return fail("integer result out of range", e.line), std::nullopt;
    return Value(*res);
  }
  if (an && bn) {
    const double x = *an, y = *bn;
    if (is(op, "+")) return Value(x + y);
    if (is(op, "-")) return Value(x - y);
    if (is(op, "*")) return Value(x * y);
    if (is(op, "**")) return float_pow(x, y);
    if (y == 0) return fail("float division by zero", e.line), std::nullopt;
    if (is(op, "/")) return Value(x / y);
    if (is(op, "//")) return Value(py_floordiv(x, y));
    return Value(py_fmod(x, y));
  }
  if (is(op, "+")) {
    if (a.string() && b.string()) {
      if (auto big = too_large(a.string()->size() + b.string()->size()))
        return fail(*big, e.line), std::nullopt;
      return Value(*a.string() + *b.string());
    }
    auto *l = a.list(), *r = b.list();
    if (l && r && l->tuple == r->tuple && l->kind.empty() && r->kind.empty()) {
      if (auto big = list_too_large(l->items.size() + r->items.size()))
        return fail(*big, e.line), std::nullopt;
      Values items;
      items.reserve(l->items.size() + r->items.size());
      items.insert(items.end(), l->items.begin(), l->items.end());
      items.insert(items.end(), r->items.begin(), r->items.end());
      return Value::list(std::move(items), l->tuple);
    }
    return unsupported();
  }
  if (is(op, "*")) {
    const auto ia = as_int(a), ib = as_int(b);
    const Value& seq = ia ? b : a;
    const auto n = ia ? ia : ib;
    if (!n) return unsupported();
    std::int64_t times = std::max<std::int64_t>(*n, 0);
    if (auto* s = seq.string()) {
      if (s->empty()) times = 0;
      if (auto big = too_large(static_cast<std::uint64_t>(times), s->size()))
        return fail(*big, e.line), std::nullopt;
      // One byte is filled in; longer texts are copied in doubling steps, so that a long
      // result is a few large copies.
      const std::size_t size = static_cast<std::size_t>(times) * s->size();
      std::string out;
      if (s->size() == 1) {
        out.assign(size, (*s)[0]);
      } else {
        out.reserve(size);
        if (size) out = *s;
        while (out.size() < size) out.append(out, 0, std::min(out.size(), size - out.size()));
      }
      const StrData& t = *seq.text();
      if (t.measured())
        return Value::measured(std::move(out), static_cast<std::size_t>(times) * t.length(),
                               t.ascii());
      return Value(std::move(out));
    }
    if (auto* l = seq.list(); l && l->kind.empty()) {
      if (l->items.empty()) times = 0;
      if (auto big = list_too_large(static_cast<std::uint64_t>(times), l->items.size()))
        return fail(*big, e.line), std::nullopt;
      Values items;
      items.reserve(static_cast<std::size_t>(times) * l->items.size());
      for (std::int64_t i = 0; i < times; ++i)
        items.insert(items.end(), l->items.begin(), l->items.end());
      return Value::list(std::move(items), l->tuple);
    }
    return unsupported();
  }
  if (is(op, "%")) {
    if (auto* s = a.string()) {
      // "%s" of a text is that text, as Python gives it.
      if (is(*s, "%s")) {
        const auto* l = b.list();
        const Value& arg = l && l->tuple && l->items.size() == 1 ? l->items[0] : b;
        if (arg.string()) return arg;
      }
      auto r = percent_format(*s, b);
      if (!r) return fail(r.error(), e.line), std::nullopt;
      return Value(std::move(*r));
    }
  }
  return unsupported();
}

std::optional<bool> Evaluator::compare_truth(const Expr& e, std::string_view op, const Value& a,
                                             const Value& b) {
  // Two integers, the most common operands, need none of the rules below.
  const auto* ai = std::get_if<std::int64_t>(&a.data);
  const auto* bi = std::get_if<std::int64_t>(&b.data);
  if (ai && bi && op.size() <= 2) {
    if (is(op, "==")) return *ai == *bi;
    if (is(op, "!=")) return *ai != *bi;
    if (is(op, "<")) return *ai < *bi;
    if (is(op, "<=")) return *ai <= *bi;
    if (is(op, ">")) return *ai > *bi;
    if (is(op, ">=")) return *ai >= *bi;
  }
  if (op == "==") return equal(a, b);
  if (op == "!=") return !equal(a, b);
  if (op == "in" || op == "notin") {
    bool found = false;
    if (auto* s = b.string()) {
      auto* n = a.string();
      if (!n) {
        if (a.is_undefined()) return fail_undefined(a, e.line), std::nullopt;
        fail(fmt::format("'in <string>' requires string as left operand, not {}", type_name(a)),
             e.line);
        return std::nullopt;
      }
      found = find_text(*s, *n) != std::string::npos;
    } else if (auto* d = b.dict()) {
      if (auto h = hashable(a); !h) return fail(h.error(), e.line), std::nullopt;
      found = d->find(a) != nullptr;
    } else if (auto* l = b.list()) {
      found = std::any_of(l->items.begin(), l->items.end(),
                          [&](const Value& x) { return equal(x, a); });
    } else if (!b.is_undefined()) {
      fail(fmt::format("argument of type '{}' is not iterable", type_name(b)), e.line);
      return std::nullopt;
    }
    return op == "in" ? found : !found;
  }
  if (a.is_undefined()) return fail_undefined(a, e.line), std::nullopt;
  if (b.is_undefined()) return fail_undefined(b, e.line), std::nullopt;
  auto c = compare(a, b);
  if (!c) {
    std::string m = c.error();
    const auto at = m.find("'<'");
    if (at != std::string::npos) m.replace(at, 3, fmt::format("'{}'", op));
    return fail(std::move(m), e.line), std::nullopt;
  }
  if (unordered(a, b)) return false;
  if (op == "<") return *c < 0;
  if (op == "<=") return *c <= 0;
  if (op == ">") return *c > 0;
  return *c >= 0;
}

bool Evaluator::folds(const Expr& e, const ScopePtr& scope) {
  auto all = [&](const std::vector<ExprPtr>& items) {
    return std::all_of(items.begin(), items.end(),
                       [&](const ExprPtr& p) { return !p || folds(*p, scope); });
  };
  auto args = [&](const CallArgs& a) {
    return all(a.positional) &&
           std::all_of(a.keyword.begin(), a.keyword.end(),
                       [&](const auto& kv) { return folds(*kv.second, scope); });
  };
  // Whether a part that folds is true, when working it out succeeds.
  auto truth = [&](const Expr& part) -> std::optional<bool> {
    if (!folds(part, scope)) return std::nullopt;
    auto v = evaluate(part, scope);
    if (!v) return std::nullopt;
    return truthy(*v);
  };
  switch (e.kind) {
    case Expr::Kind::Const:
      return true;
    case Expr::Kind::Name:
    case Expr::Kind::Call:
      return false;
    case Expr::Kind::Binary:
      // `and` and `or` stop at a left side that decides, as Python's do.
      if (e.name == "and" || e.name == "or") {
        auto left = truth(*e.items[0]);
        if (!left) return false;
        return *left == (e.name == "or") || folds(*e.items[1], scope);
      }
      return all(e.items);
    case Expr::Kind::Cond: {
      // Only the branch taken counts.
      auto test = truth(*e.items[0]);
      if (!test) return false;
      const Expr* taken = *test ? e.items[1].get() : e.items[2].get();
      return taken && folds(*taken, scope);
    }
    case Expr::Kind::Filter:
      // A filter block's filters have no operand; filters that take the render context are
      // left to the render.
      if (!e.items[0]) return false;
      for (std::string_view name :
           {"map", "select", "reject", "selectattr", "rejectattr", "random"})
        if (e.name == name) return false;
      return all(e.items) && args(e.args);
    case Expr::Kind::Test:
      return all(e.items) && args(e.args);
    default:
      return all(e.items);
  }
}

std::optional<Value> Evaluator::slice(const Expr& e, const Value& v, const ScopePtr& scope) {
  std::optional<std::int64_t> part[3];
  bool bad_index = false;
  for (int i = 0; i < 3; ++i) {
    const auto& p = e.items[static_cast<std::size_t>(i) + 1];
    if (!p) continue;
    auto x = eval(*p, scope);
    if (!x) return std::nullopt;
    if (x->is_none()) continue;
    auto n = as_int(*x);
    if (!n) bad_index = true;
    part[i] = n;
  }
  if (v.is_undefined()) return fail_undefined(v, e.line), std::nullopt;
  Values items;
  std::optional<CodePoints> chars;
  const auto* l = v.list();
  if ((!l && !v.string()) || (l && !l->kind.empty()) || bad_index) {
    // jinja2 works out a slice of constants when it compiles, where a failure becomes an
    // undefined value; at render time the failure is an error.
    if (std::all_of(e.items.begin(), e.items.end(),
                    [&](const ExprPtr& p) { return !p || folds(*p, scope); }))
      return Value::undefined(fmt::format("'{} object' cannot be sliced", type_name(v)));
    if (bad_index && (l || v.string()))
      return fail("slice indices must be integers or None or have an __index__ method", e.line),
             std::nullopt;
    if (v.dict()) return fail("unhashable type: 'slice'", e.line), std::nullopt;
    return fail(fmt::format("'{}' object is not subscriptable", type_name(v)), e.line),
           std::nullopt;
  }
  if (!l) chars.emplace(*v.text());
  const auto n = static_cast<std::int64_t>(l ? l->items.size() : chars->size());
  const std::int64_t step = part[2].value_or(1);
  if (step == 0) return fail("slice step cannot be zero", e.line), std::nullopt;
  auto clamp = [&](std::optional<std::int64_t> x, std::int64_t dflt) {
    if (!x) return dflt;
    std::int64_t i = *x < 0 ? *x + n : *x;
    if (step > 0) return std::clamp<std::int64_t>(i, 0, n);
    return std::clamp<std::int64_t>(i, -1, n - 1);
  };
  const std::int64_t start = clamp(part[0], step > 0 ? 0 : n - 1);
  const std::int64_t stop = clamp(part[1], step > 0 ? n : -1);
  std::string s;
  if (chars && step == 1)
    return Value(start < stop ? std::string(chars->range(static_cast<std::size_t>(start),
                                                         static_cast<std::size_t>(stop)))
                              : std::string());
  if (chars) {
    const auto stride = step < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(step)
                                 : static_cast<std::uint64_t>(step);
    s.reserve(v.string()->size() / stride + 1);
    // An ASCII text is sliced as its bytes.
    if (chars->ascii()) {
      const std::string& b = *v.string();
      if (step == -1 && start > stop) {
        s.assign(b.rbegin() + static_cast<std::ptrdiff_t>(b.size() - 1 - start),
                 b.rbegin() + static_cast<std::ptrdiff_t>(b.size() - 1 - stop));
      } else {
        // The distance left to `stop`, which fits, decides before a stride is taken.
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
          s.push_back(b[static_cast<std::size_t>(i)]);
          const auto left = static_cast<std::uint64_t>(step > 0 ? stop - i : i - stop);
          if (left <= stride) break;
          i = step > 0 ? i + static_cast<std::int64_t>(stride)
                       : i - static_cast<std::int64_t>(stride);
        }
      }
      const std::size_t n = s.size();
      return Value::measured(std::move(s), n, true);
    }
  }
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
    const auto at = static_cast<std::size_t>(i);
    if (l)
      items.push_back(l->items[at]);
    else if (chars->ascii())
      s += (*v.string())[at];
    else
      s += (*chars)[at];
    if (__builtin_add_overflow(i, step, &i)) break;
  }
  if (l) return Value::list(std::move(items), l->tuple);
  return Value(std::move(s));
}

std::optional<Value> Evaluator::eval(const Expr& e, const ScopePtr& scope) {
  auto v = eval_node(e, scope);
  // The work of each node's own operation is bounded apart; what printing or comparing
  // could not finish fails here.
  reset_work();
  if (auto f = take_fault()) return fail(std::move(*f), e.line), std::nullopt;
  return v;
}

const Value* Evaluator::operand(const Expr& e, const ScopePtr& scope, std::optional<Value>& hold) {
  // As evaluating it would, but a constant or a variable is read where it is. An undefined
  // name is left to `eval`, which makes its message; so is a node past the depth limit.
  if ((e.kind == Expr::Kind::Const || e.kind == Expr::Kind::Name) && depth_ < kMaxEvalDepth) {
    const Value* v = e.kind == Expr::Kind::Const ? &e.value : scope->find(e.name);
    if (v && v != &kUnset) {
      // A fault the comparison before left fails here, as after evaluating the operand.
      reset_work();
      if (auto f = take_fault()) return fail(std::move(*f), e.line), nullptr;
      return v;
    }
  }
  hold = eval(e, scope);
  return hold ? &*hold : nullptr;
}

std::optional<bool> Evaluator::compare_chain(const Expr& e, const ScopePtr& scope) {
  std::optional<Value> held[2];
  const Value* a = operand(*e.items[0], scope, held[0]);
  if (!a) return std::nullopt;
  for (std::size_t i = 0; i < e.ops.size(); ++i) {
    // The right side of one comparison is the left side of the next, so the two holds take
    // turns.
    std::optional<Value>& hold = held[(i + 1) % 2];
    hold.reset();
    const Value* b = operand(*e.items[i + 1], scope, hold);
    if (!b) return std::nullopt;
    auto c = compare_truth(e, e.ops[i], *a, *b);
    if (!c || !*c) return c;
    a = b;
  }
  return true;
}

std::optional<bool> Evaluator::test(const Expr& e, const ScopePtr& scope) {
  switch (e.kind) {
    case Expr::Kind::Const:
    case Expr::Kind::Name:
      if (depth_ < kMaxEvalDepth) {
        // A name not yet assigned in its frame is undefined, so false; one not found at all
        // may be a global, which `eval` looks for.
        const Value* v = e.kind == Expr::Kind::Const ? &e.value : scope->find(e.name);
        if (v) {
          reset_work();
          return truthy(*v);
        }
      }
      break;
    case Expr::Kind::Unary:
    case Expr::Kind::Binary: {
      const bool negate = e.kind == Expr::Kind::Unary && is(e.name, "not");
      const bool both = e.kind == Expr::Kind::Binary && is(e.name, "and");
      if (!negate && !both && !(e.kind == Expr::Kind::Binary && is(e.name, "or"))) break;
      Depth guard(*this);
      if (!guard.ok) return std::nullopt;
      auto a = test(*e.items[0], scope);
      if (!a) return std::nullopt;
      std::optional<bool> r;
      if (negate)
        r = !*a;
      else if (*a != both)  // `and` stops at a false side, `or` at a true one
        r = *a;
      else
        r = test(*e.items[1], scope);
      if (!r) return std::nullopt;
      reset_work();
      if (auto f = take_fault()) return fail(std::move(*f), e.line), std::nullopt;
      return r;
    }
    case Expr::Kind::Compare: {
      Depth guard(*this);
      if (!guard.ok) return std::nullopt;
      auto r = compare_chain(e, scope);
      if (!r) return std::nullopt;
      reset_work();
      if (auto f = take_fault()) return fail(std::move(*f), e.line), std::nullopt;
      return r;
    }
    default:
      break;
  }
  auto v = eval(e, scope);
  if (!v) return std::nullopt;
  return truthy(*v);
}

std::optional<Value> Evaluator::eval_node(const Expr& e, const ScopePtr& scope) {
  Depth guard(*this);
  if (!guard.ok) return std::nullopt;
  switch (e.kind) {
    case Expr::Kind::Const:
      return e.value;
    case Expr::Kind::Name: {
      if (auto* v = scope->find(e.name); v && v != &kUnset)
        return *v;
      else if (!v)
        if (auto g = find_global(e.name)) return std::move(*g);
      return Value::undefined(fmt::format("'{}' is undefined", e.name));
    }
    case Expr::Kind::List:
    case Expr::Kind::Tuple: {
      Values items;
      items.reserve(e.items.size());
      for (const auto& i : e.items) {
        auto v = eval(*i, scope);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return Value::list(std::move(items), e.kind == Expr::Kind::Tuple);
    }
    case Expr::Kind::Dict: {
      DictData d;
      d.reserve(e.items.size() / 2);
      for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
        auto k = eval(*e.items[i], scope);
        if (!k) return std::nullopt;
        auto v = eval(*e.items[i + 1], scope);
        if (!v) return std::nullopt;
        if (k->list() && !k->list()->tuple) {
          fail("unhashable type: 'list'", e.line);
          return std::nullopt;
        }
        d.put(std::move(*k), std::move(*v));
      }
      return Value::dict(std::move(d));
    }
    case Expr::Kind::Unary: {
      auto v = eval(*e.items[0], scope);
      if (!v) return std::nullopt;
      if (e.name == "not") return Value(!truthy(*v));
      if (v->is_undefined()) return fail_undefined(*v, e.line), std::nullopt;
      if (auto i = as_int(*v)) {
        if (e.name == "+") return Value(*i);
        if (*i == std::numeric_limits<std::int64_t>::min())
          return fail("integer result out of range", e.line), std::nullopt;
        return Value(-*i);
      }
      if (auto* d = std::get_if<double>(&v->data)) return Value(e.name == "+" ? *d : -*d);
      fail(fmt::format("bad operand type for unary {}: '{}'", e.name, type_name(*v)), e.line);
      return std::nullopt;
    }
    case Expr::Kind::Binary: {
      const std::string_view name = e.name;
      if (is(name, "~")) {
        // The parts are texts already or made into texts, then copied once into a result of
        // their size. Its length and kind follow from theirs where those are known, so that
        // growing a text in a loop never reads it again.
        Values parts;
        parts.reserve(e.items.size());
        std::uint64_t size = 0;
        std::size_t length = 0;
        bool ascii = true, measured = true;
        for (const auto& i : e.items) {
          auto v = eval(*i, scope);
          if (!v) return std::nullopt;
          if (!v->text()) {
            std::string made = str(*v);
            const auto [n, a] = measure_text(made);
            v = Value::measured(std::move(made), n, a);
          }
          const StrData& t = *v->text();
          if (t.measured()) {
            length += t.length();
            ascii = ascii && t.ascii();
          } else {
            measured = false;
          }
          size += t.bytes().size();
          if (auto big = too_large(size)) return fail(*big, e.line), std::nullopt;
          parts.push_back(std::move(*v));
        }
        std::string out;
        out.reserve(room_for(size));
        for (const auto& p : parts) out += *p.string();
        if (measured) return Value::measured(std::move(out), length, ascii);
        return Value(std::move(out));
      }
      auto a = eval(*e.items[0], scope);
      if (!a) return std::nullopt;
      if (is(name, "and")) return truthy(*a) ? eval(*e.items[1], scope) : a;
      if (is(name, "or")) return truthy(*a) ? a : eval(*e.items[1], scope);
      auto b = eval(*e.items[1], scope);
      if (!b) return std::nullopt;
      // jinja2 writes a constant as its literal, a negative one without parentheses, and
      // Python reads `-2 ** k` as -(2 ** k): so when only the base is constant.
      if (is(name, "**") && folds(*e.items[0], scope) && !folds(*e.items[1], scope)) {
        const auto* d = std::get_if<double>(&a->data);
        const auto* i = std::get_if<std::int64_t>(&a->data);
        if ((d && std::signbit(*d) && !std::isnan(*d)) || (i && *i < 0)) {
          if (i && *i == std::numeric_limits<std::int64_t>::min())
            return fail("integer result out of range", e.line), std::nullopt;
          auto r = binary(e, d ? Value(-*d) : Value(-*i), *b);
          if (!r) return std::nullopt;
          if (auto* rd = std::get_if<double>(&r->data)) return Value(-*rd);
          const std::int64_t ri = std::get<std::int64_t>(r->data);
          if (ri == std::numeric_limits<std::int64_t>::min())
            return fail("integer result out of range", e.line), std::nullopt;
          return Value(-ri);
        }
      }
      return binary(e, *a, *b);
    }
    case Expr::Kind::Compare: {
      auto r = compare_chain(e, scope);
      if (!r) return std::nullopt;
      return Value(*r);
    }
    case Expr::Kind::Cond: {
      auto c = test(*e.items[0], scope);
      if (!c) return std::nullopt;
      if (*c) return eval(*e.items[1], scope);
      if (e.items[2]) return eval(*e.items[2], scope);
      return Value::undefined(fmt::format(
          "the inline if-expression on line {} evaluated to false and no else section was "
          "defined.",
          e.line));
    }
    case Expr::Kind::Attr: {
      auto v = eval(*e.items[0], scope);
      if (!v) return std::nullopt;
      if (v->is_undefined()) return fail_undefined(*v, e.line), std::nullopt;
      return getattr(*v, e.name);
    }
    case Expr::Kind::Item: {
      auto v = eval(*e.items[0], scope);
      if (!v) return std::nullopt;
      auto k = eval(*e.items[1], scope);
      if (!k) return std::nullopt;
      auto r = getitem(*v, *k);
      if (!r) return fail(r.error(), e.line), std::nullopt;
      return std::move(*r);
    }
    case Expr::Kind::Slice: {
      auto v = eval(*e.items[0], scope);
      if (!v) return std::nullopt;
      return slice(e, *v, scope);
    }
    case Expr::Kind::Call: {
      auto f = eval(*e.items[0], scope);
      if (!f) return std::nullopt;
      auto args = eval_args(e.args, scope);
      if (!args) return std::nullopt;
      return settle(call(*f, *args), e.line);
    }
    case Expr::Kind::Filter: {
      std::optional<Value> v = Value(std::string());
      if (e.items[0]) v = eval(*e.items[0], scope);
      if (!v) return std::nullopt;
      auto args = eval_args(e.args, scope);
      if (!args) return std::nullopt;
      if (is(e.name, "list") && args->positional.empty() && args->keyword.empty())
        if (auto taken = take_sole_list(*v)) return taken;
      return settle(apply_filter(e.name, *v, *args), e.line);
    }
    case Expr::Kind::Test: {
      auto v = eval(*e.items[0], scope);
      if (!v) return std::nullopt;
      auto args = eval_args(e.args, scope);
      if (!args) return std::nullopt;
      auto r = settle(apply_test(e.name, *v, *args), e.line);
      if (!r) return std::nullopt;
      return Value(*r != e.negated);
    }
  }
  return std::nullopt;
}

namespace {

// A scope for a block whose assignments stay inside it.
ScopePtr inner(const ScopePtr& scope) {
  auto local = make_charged<Scope>();
  local->parent = scope;
  return local;
}

}  // namespace

bool Evaluator::exec(const Body& body, const ScopePtr& scope, Output& out) {
  for (const auto& s : body) {
    if (!exec(s, scope, out)) return false;
    reset_work();
    if (auto f = take_fault()) return fail(std::move(*f), s.line);
  }
  return true;
}

namespace {

// Unpacks one loop item or assigned value into several names.
std::expected<Values, std::string> unpack(const Value& v, std::size_t n) {
  auto items = iterate(v);
  if (!items)
    return std::unexpected(fmt::format("cannot unpack non-iterable {} object", type_name(v)));
  if (items->size() < n)
    return std::unexpected(
        fmt::format("not enough values to unpack (expected {}, got {})", n, items->size()));
  if (items->size() > n)
    return std::unexpected(fmt::format("too many values to unpack (expected {})", n));
  return items;
}

}  // namespace

bool Evaluator::exec(const Stmt& s, const ScopePtr& scope, Output& out) {
  line_ = s.line;
  Depth guard(*this);
  if (!guard.ok) return false;
  switch (s.kind) {
    case Stmt::Kind::Text:
      return emit(out, s.text, s.line);
    case Stmt::Kind::Output: {
      if (s.expr->kind == Expr::Kind::Call) return emit_call(*s.expr, scope, out, s.line);
      auto v = eval(*s.expr, scope);
      if (!v) return false;
      if (auto* str_v = v->string()) return emit(out, *str_v, s.line);
      return emit(out, str(*v), s.line);
    }
    case Stmt::Kind::If:
      for (std::size_t i = 0; i < s.conds.size(); ++i) {
        auto c = test(*s.conds[i], scope);
        if (!c) return false;
        if (*c) return exec(s.bodies[i], scope, out);
      }
      if (s.bodies.size() > s.conds.size()) return exec(s.bodies.back(), scope, out);
      return true;
    case Stmt::Kind::For:
      return exec_for(s, scope, out);
    case Stmt::Kind::Set: {
      std::optional<Value> v;
      const Expr& e = *s.expr;
      if (!s.target && e.kind == Expr::Kind::Binary && e.name == "+" &&
          e.items[0]->kind == Expr::Kind::Attr && e.items[0]->name == s.attr &&
          e.items[0]->items[0]->kind == Expr::Kind::Name &&
          e.items[0]->items[0]->name == s.targets[0]) {
        // `ns.l = ns.l + [...]`, the way a loop builds a list: where nothing but the namespace
        // holds the list, no one can see it change, so it is extended in place, not copied
        // each turn.
        auto a = eval(*e.items[0], scope);
        if (!a) return false;
        auto b = eval(*e.items[1], scope);
        if (!b) return false;
        const Value* ns = scope->find(s.targets[0]);
        auto* o = ns ? ns->object() : nullptr;
        const Value* held =
            o && o->members() ? o->members()->find(std::string_view(s.attr)) : nullptr;
        auto* l = std::get_if<ListPtr>(&a->data);
        const ListData* r = b->list();
        // Two owners, the namespace's slot and `a`, and none that could be on another thread:
        // a value shared between renders is held by what shares it.
        if (l && r && held && held->list() == l->get() && l->use_count() == 2 && !(*l)->tuple &&
            (*l)->kind.empty() && !r->tuple && r->kind.empty() &&
            (std::get<ObjectPtr>(ns->data).use_count() == 1 || !contains(*b, o->members()))) {
          if (auto big = list_too_large(r->items.size())) return fail(*big, e.line);
          (*l)->items.insert((*l)->items.end(), r->items.begin(), r->items.end());
          o->set_attr(s.attr, std::move(*a));
          return true;
        }
        v = binary(e, *a, *b);
      } else {
        v = eval(e, scope);
      }
      if (!v) return false;
      if (!s.target) {
        const Value* ns = scope->find(s.targets[0]);
        auto* o = ns ? ns->object() : nullptr;
        // Only a value that holds the namespace shares it; a namespace held by its variable
        // alone needs no walk, which keeps wrapping its member again and again linear.
        if (o && o->members() && std::get<ObjectPtr>(ns->data).use_count() > 1 &&
            contains(*v, o->members()))
          return fail(std::string(kHoldsItself), s.line);
        if (!o || !o->set_attr(s.attr, *v))
          return fail("cannot assign attribute on non-namespace object", s.line);
        return true;
      }
      return assign(*s.target, *v, *scope, s.line);
    }
    case Stmt::Kind::SetBlock: {
      Output text;
      if (!exec(s.bodies[0], inner(scope), text)) return false;
      Value v(text.take());
      if (s.expr) {
        auto r = filter_chain(*s.expr, std::move(v), scope);
        if (!r) return false;
        v = std::move(*r);
      }
      return assign(*s.target, v, *scope, s.line);
    }
    case Stmt::Kind::Macro: {
      auto m = make_charged<Macro>();
      m->def = s.macro;
      m->closure = scope;
      scope->captured = true;
      scope->set(s.macro->name, Value::of(m));
      return true;
    }
    case Stmt::Kind::CallBlock: {
      auto caller = make_charged<Macro>();
      caller->def = s.macro;
      caller->closure = scope;
      scope->captured = true;
      const Expr& call_expr = *s.expr;
      auto f = eval(*call_expr.items[0], scope);
      if (!f) return false;
      auto args = eval_args(call_expr.args, scope);
      if (!args) return false;
      args->keyword.emplace_back("caller", Value::of(caller));
      // A macro's body is written straight into the output, as `{{ m() }}` is.
      if (auto* m = dynamic_cast<Macro*>(f->object())) {
        auto local = m->bind(*this, *args);
        if (!local) return fail(std::move(local.error()), s.line);
        if (!exec(m->def->body, *local, out)) return false;
        line_ = s.line;
        return true;
      }
      auto r = call(*f, *args);
      if (!r) return error_ ? false : fail(r.error(), s.line);
      return emit_block_result(out, *r, s.line);
    }
    case Stmt::Kind::FilterBlock: {
      Output text;
      if (!exec(s.bodies[0], inner(scope), text)) return false;
      auto v = filter_chain(*s.expr, Value(text.take()), scope);
      if (!v) return false;
      return emit_block_result(out, *v, s.line);
    }
    case Stmt::Kind::With: {
      // `autoescape` is a `with` that sets nothing. Off is how every text is written here;
      // on would HTML-escape what is printed, which a Dockerfile never wants and which needs
      // the safe strings this engine does not have.
      if (s.expr) {
        auto on = eval(*s.expr, scope);
        if (!on) return false;
        if (truthy(*on)) return fail(std::string(kAutoescapeOn), s.line);
      }
      auto local = make_charged<Scope>();
      local->parent = scope;
      for (std::size_t i = 0; i < s.targets.size(); ++i) {
        auto v = eval(*s.conds[i], scope);
        if (!v) return false;
        local->set(s.targets[i], std::move(*v));
      }
      return exec(s.bodies[0], local, out);
    }
    case Stmt::Kind::Scope: {
      // Without a template that extends this one, nothing fills a required block.
      if (s.required) return fail(fmt::format("Required block '{}' not found", s.text), s.line);
      auto local = make_charged<Scope>();
      // jinja2 renders a block on its own, over the template's variables and top-level
      // names: loop variables, macro arguments and `with` names around it are not seen.
      local->parent = s.scoped || !top_ ? scope : top_;
      local->block = true;
      return exec(s.bodies[0], local, out);
    }
    case Stmt::Kind::Declare:
      scope->unset = &s.targets;
      return true;
  }
  return true;
}

// jinja2 writes a filter or call block's result as it is, not as text, and joining the output
// then fails on anything but a string.
bool Evaluator::emit_block_result(Output& out, const Value& v, std::size_t line) {
  if (const auto* text = v.string()) return emit(out, *text, line);
  return fail(fmt::format("expected str instance, {} found", type_name(v)), line);
}

bool Evaluator::assign(const Expr& target, const Value& v, Scope& scope, std::size_t line) {
  if (target.kind == Expr::Kind::Name) {
    scope.set(target.name, v);
    return true;
  }
  auto parts = unpack(v, target.items.size());
  if (!parts) return fail(parts.error(), line);
  for (std::size_t i = 0; i < target.items.size(); ++i)
    if (!assign(*target.items[i], (*parts)[i], scope, line)) return false;
  return true;
}

std::optional<Value> Evaluator::filter_chain(const Expr& chain, Value v, const ScopePtr& scope) {
  // The innermost filter of a block's chain has no operand: it takes the block's text.
  std::vector<const Expr*> filters;
  for (const Expr* f = &chain; f; f = f->items[0].get()) filters.push_back(f);
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    auto args = eval_args((*it)->args, scope);
    if (!args) return std::nullopt;
    auto r = apply_filter((*it)->name, v, *args);
    if (!r) return error_ ? std::nullopt : (fail(r.error(), (*it)->line), std::nullopt);
    v = std::move(*r);
  }
  return v;
}

bool Evaluator::emit_call(const Expr& e, const ScopePtr& scope, Output& out, std::size_t line) {
  std::optional<Value> v;
  {
    // As evaluating the call would: one level deeper, and its own work budget.
    Depth guard(*this);
    if (!guard.ok) return false;
    auto f = eval(*e.items[0], scope);
    if (!f) return false;
    auto args = eval_args(e.args, scope);
    if (!args) return false;
    if (auto* m = dynamic_cast<Macro*>(f->object())) {
      auto local = m->bind(*this, *args);
      if (!local) return fail(std::move(local.error()), e.line);
      if (!exec(m->def->body, *local, out)) return false;
      line_ = line;
      return true;
    }
    v = settle(call(*f, *args), e.line);
  }
  reset_work();
  if (auto f = take_fault()) return fail(std::move(*f), e.line);
  if (!v) return false;
  if (auto* text = v->string()) return emit(out, *text, line);
  return emit(out, str(*v), line);
}

bool Evaluator::loop_source(const Stmt& s, const ScopePtr& scope, std::optional<Value>& seq,
                            std::optional<IntRange>& range) {
  const Expr& e = *s.expr;
  if (e.kind != Expr::Kind::Call) {
    seq = eval(e, scope);
    return seq.has_value();
  }
  std::optional<Value> f, called;
  {
    Depth guard(*this);
    if (!guard.ok) return false;
    f = eval(*e.items[0], scope);
    if (!f) return false;
    auto args = eval_args(e.args, scope);
    if (!args) return false;
    if (is_range(*f)) {
      auto r = range_of(*args);
      if (!r) return fail(std::move(r.error()), e.line);
      // Counted through, never built: a range of any length takes no memory here.
      range = *r;
      return true;
    }
    called = settle(call(*f, *args), e.line);
  }
  reset_work();
  if (auto fault = take_fault()) return fail(std::move(*fault), e.line);
  seq = std::move(called);
  return seq.has_value();
}

bool Evaluator::exec_for(const Stmt& s, const ScopePtr& scope, Output& out) {
  std::optional<Value> seq;
  std::optional<IntRange> range;
  if (!loop_source(s, scope, seq, range)) return false;
  auto loop = make_charged<Loop>();
  if (range) {
    loop->range = range;
  } else {
    auto items = iterate(*seq);
    if (!items) return fail(items.error(), s.line);
    loop->items = std::move(*items);
  }
  seq.reset();
  auto assign = [&](Scope& local, const Value& item) {
    return this->assign(*s.target, item, local, s.line);
  };
  // A turn's scope is used again by the next turn unless something still holds it (a macro
  // or a call block made in it refers to it): what the last turn set there is dropped.
  ScopePtr local;
  auto fresh = [&](std::size_t keep) {
    if (local && local.use_count() == 1 && !local->captured) {
      local->vars.erase(local->vars.begin() + static_cast<std::ptrdiff_t>(keep), local->vars.end());
      local->unset = nullptr;
      return true;
    }
    local = make_charged<Scope>();
    local->parent = scope;
    return false;
  };
  if (s.cond) {
    // The filter sees each item but no `loop`; the loop counts only what passes.
    Values passed;
    const std::size_t n = loop->size();
    for (std::size_t k = 0; k < n; ++k) {
      Value item = loop->item(k);
      fresh(0);
      if (!assign(*local, item)) return false;
      auto c = test(*s.cond, local);
      if (!c) return false;
      if (*c) passed.push_back(std::move(item));
    }
    loop->items = std::move(passed);
    loop->range.reset();
    local.reset();
  }
  const Value loop_value = Value::of(loop);
  const std::size_t n = loop->size();
  // A scope used again keeps `loop` and the loop's names in its first `bound` places, where
  // each turn sets them anew (the body may have set them to something else). A single name
  // is set in its place; `loop` is set again only where the body changed it.
  std::size_t bound = 0;
  const bool single = s.target->kind == Expr::Kind::Name && s.target->name != "loop";
  for (loop->index = 0; loop->index < n; ++loop->index) {
    if (fresh(bound) && bound) {
      Value& held = local->vars[0].second;
      const auto* o = std::get_if<ObjectPtr>(&held.data);
      if (!o || o->get() != loop.get()) held = loop_value;
      if (single) {
        // A number of a range goes into the number there.
        Value& slot = local->vars[1].second;
        auto* number = loop->range ? std::get_if<std::int64_t>(&slot.data) : nullptr;
        if (number)
          *number = loop->range->at(loop->index);
        else
          slot = loop->item(loop->index);
      } else if (!assign(*local, loop->item(loop->index))) {
        return false;
      }
    } else {
      local->vars.clear();
      local->vars.emplace_back("loop", loop_value);
      if (!assign(*local, loop->item(loop->index))) return false;
      bound = local->vars.size();
    }
    if (!exec(s.bodies[0], local, out)) return false;
  }
  // The loop object kept past its loop tells of the last turn, as jinja2's does.
  if (n > 0) loop->index = n - 1;
  if (n == 0 && s.bodies.size() > 1) return exec(s.bodies[1], inner(scope), out);
  return true;
}

}  // namespace qm::support::tmpl
