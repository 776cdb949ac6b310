// The built-in tests (`x is name`), as a table.

#include <fmt/format.h>

#include <cmath>

#include "support/template/builtins.hpp"
#include "support/template/evaluator.hpp"
#include "support/template/pystr.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {
namespace {

using TestResult = std::expected<bool, std::string>;

// The `true` returned on success is no test result: callers only look at whether the result holds
// an error, then go on to work out their own answer.
TestResult no_args(std::string_view name, Args& args) {
  if (!args.positional.empty() || !args.keyword.empty())
    return std::unexpected(fmt::format("test_{}() takes 1 positional argument", name));
  return true;
}

// `expr` is evaluated with `v` in scope, and only after the arguments have been checked, so a
// surplus argument is an error whatever the value is.
#define SIMPLE_TEST(fname, expr)                             \
  TestResult fname(Evaluator&, const Value& v, Args& args) { \
    auto ok = no_args(#fname, args);                         \
    if (!ok) return ok;                                      \
    return (expr);                                           \
  }

// t_number goes through as_number, which takes booleans too, while t_integer and t_float look at
// the alternative held: `true` is a number, but neither an integer nor a float.
SIMPLE_TEST(t_defined, !v.is_undefined())
SIMPLE_TEST(t_undefined, v.is_undefined())
SIMPLE_TEST(t_none, v.is_none())
SIMPLE_TEST(t_boolean, v.is_bool())
SIMPLE_TEST(t_false, v.is_bool() && !std::get<bool>(v.data))
SIMPLE_TEST(t_true, v.is_bool() && std::get<bool>(v.data))
SIMPLE_TEST(t_number, as_number(v).has_value())
SIMPLE_TEST(t_integer, std::holds_alternative<std::int64_t>(v.data))
SIMPLE_TEST(t_float, std::holds_alternative<double>(v.data))
SIMPLE_TEST(t_string, v.is_string())
SIMPLE_TEST(t_mapping, v.dict() != nullptr)
SIMPLE_TEST(t_sequence,
            v.string() || (v.list() && v.list()->kind.empty()) || v.dict() || v.is_undefined())
// A lazy result whose work failed is still a generator, which fails only when iterated.
SIMPLE_TEST(t_iterable, v.string() || v.list() || v.dict() || v.is_undefined() ||
                            dynamic_cast<const FailedIterator*>(v.object()) != nullptr)
// An undefined value can be called (to fail), as jinja2's can.
SIMPLE_TEST(t_callable, v.is_undefined() || (v.object() && v.object()->callable()))
SIMPLE_TEST(t_lower, py_islower(str(v)))
SIMPLE_TEST(t_upper, py_isupper(str(v)))

// `text % num == 0` formats the text: never equal to 0, unless the formatting fails.
TestResult string_modulo(const std::string& text, const Value& num) {
  auto r = percent_format(text, num);
  if (!r) return std::unexpected(r.error());
  return false;
}

// Shared by t_even and t_odd; `name` serves only the argument error. The order matters for texts,
// which are formatted rather than divided, and None, containers and objects fall through to the
// error at the end.
TestResult parity(const Value& v, Args& args, std::string_view name, bool even) {
  auto ok = no_args(name, args);
  if (!ok) return ok;
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (auto* s = v.string()) return string_modulo(*s, Value(std::int64_t{2}));
  // Comparing the remainder with 0, not 1, keeps negative odd numbers right: -3 % 2 is -1 in C++.
  // Booleans count as 0 and 1, so `true` is odd.
  if (auto i = as_int(v)) return (*i % 2 == 0) == even;
  // `value % 2` compared with 0 or 1: a float with a fraction is neither even nor odd.
  if (auto* d = std::get_if<double>(&v.data)) {
    // fmod takes the sign of its first operand, so without fabs -3.0 would leave -1 and not be
    // odd. 2.5 leaves 0.5, and infinities and NaN leave NaN, which match neither.
    const double m = std::fmod(std::fabs(*d), 2.0);
    return even ? m == 0 : m == 1;
  }
  return std::unexpected(fmt::format("not all arguments converted during string formatting"));
}
TestResult t_even(Evaluator&, const Value& v, Args& args) {
  return parity(v, args, "even", true);
}
TestResult t_odd(Evaluator&, const Value& v, Args& args) {
  return parity(v, args, "odd", false);
}

TestResult t_divisibleby(Evaluator&, const Value& v, Args& args) {
  ARGS("divisibleby", "num")
  if (!(*bound)[0]) return std::unexpected(std::string("missing argument 'num'"));
  if (auto* s = v.string()) return string_modulo(*s, *(*bound)[0]);
  // Two integers are divided as integers, since going through double would lose exactness past
  // 2**53.
  auto a = as_int(v), b = as_int(*(*bound)[0]);
  if (a && b) {
    if (*b == 0) return std::unexpected(std::string("integer division or modulo by zero"));
    // Every integer is divisible by -1, and the smallest 64-bit one % -1 would overflow, which is
    // undefined in C++.
    if (*b == -1) return true;
    return *a % *b == 0;
  }
  // Here at least one side is not an integer or boolean. An integer paired with a float is
  // widened: 5 by 2.5 leaves 0 and passes.
  auto x = as_number(v), y = as_number(*(*bound)[0]);
  if (!x || !y) return std::unexpected(std::string("unsupported operand type(s) for %"));
  if (*y == 0) return std::unexpected(std::string("float modulo"));
  return std::fmod(*x, *y) == 0;
}

}  // namespace

// Tells whether a NaN decides the ordering of `a` and `b`. compare gives 0 for a NaN, as it is
// neither less nor greater, so its result alone cannot show this.
bool unordered(const Value& a, const Value& b) {
  const auto x = as_number(a), y = as_number(b);
  if (x && y) return std::isnan(*x) || std::isnan(*y);
  auto *l = a.list(), *r = b.list();
  if (!l || !r) return false;
  for (std::size_t i = 0; i < l->items.size() && i < r->items.size(); ++i) {
    if (equal(l->items[i], r->items[i])) continue;
    // The first unequal pair settles the order, as in compare, and later items are not looked at.
    // For [1, nan] and [1, 2] the 1s are skipped and nan against 2 gives true.
    return unordered(l->items[i], r->items[i]);
  }
  // No pair differed, so the lengths decide, and those are always ordered.
  return false;
}

namespace {

TestResult compare_test(const Value& v, Args& args, std::string_view name, int kind) {
  ARGS(name, "other")
  if (!(*bound)[0]) return std::unexpected(fmt::format("missing argument 'other'"));
  const Value& o = *(*bound)[0];
  // Equality is settled before the undefined checks: an undefined value may be tested for
  // equality, but ordering one is an error.
  if (kind == 0) return equal(v, o);
  if (kind == 1) return !equal(v, o);
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (o.is_undefined()) return std::unexpected(undefined_message(o));
  auto c = compare(v, o);
  if (!c) return std::unexpected(c.error());
  // Without this `nan <= 1` would hold, because compare returns 0 for it. It comes after compare
  // so that operands of unlike types have already failed.
  if (unordered(v, o)) return false;
  switch (kind) {
    case 2:
      return *c < 0;
    case 3:
      return *c <= 0;
    case 4:
      return *c > 0;
    default:
      return *c >= 0;
  }
}
// `Kind` picks both the name and the branch in compare_test, so kNames and that switch must keep
// the same order. A table entry has room only for a function, hence one instance per comparison.
template <int Kind>
TestResult t_compare(Evaluator&, const Value& v, Args& a) {
  static constexpr std::string_view kNames[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  return compare_test(v, a, kNames[Kind], Kind);
}

TestResult t_in(Evaluator&, const Value& v, Args& args) {
  ARGS("in", "seq")
  if (!(*bound)[0]) return std::unexpected(std::string("missing argument 'seq'"));
  const Value& seq = *(*bound)[0];
  if (auto* s = seq.string()) {
    if (!v.string())
      return std::unexpected(
          fmt::format("'in <string>' requires string as left operand, not {}", type_name(v)));
    // An empty text is found at position 0, so it is in every text.
    return s->find(*v.string()) != std::string::npos;
  }
  // A dict is searched by its keys, not its values.
  if (auto* d = seq.dict()) return d->find(v) != nullptr;
  if (auto* l = seq.list()) {
    // Items match by equal, so 1 is found in [1.0] and in [true].
    for (const auto& x : l->items)
      if (equal(x, v)) return true;
    return false;
  }
  if (seq.is_undefined()) return false;
  return std::unexpected(fmt::format("argument of type '{}' is not iterable", type_name(seq)));
}

// Python's `is`: None, booleans and small integers are single objects; containers and
// objects are the same when they are one shared value.
TestResult t_sameas(Evaluator&, const Value& v, Args& args) {
  ARGS("sameas", "other")
  if (!(*bound)[0]) return std::unexpected(std::string("missing argument 'other'"));
  const Value& o = *(*bound)[0];
  // Past this line both hold the same alternative, which the reads of `o` below rely on. It also
  // keeps 1, 1.0 and true apart, though equal takes them as the same.
  if (v.data.index() != o.data.index()) return false;
  if (v.is_none() || v.is_undefined()) return true;
  if (v.is_bool()) return equal(v, o);
  // 256 is the same as 256, but 257 is not the same as 257.
  if (auto* i = std::get_if<std::int64_t>(&v.data))
    return *i >= -5 && *i <= 256 && *i == std::get<std::int64_t>(o.data);
  if (v.list()) return v.list() == o.list();
  if (v.dict()) return v.dict() == o.dict();
  if (v.object()) return v.object() == o.object();
  // Python keeps one object for the empty string and for each single Latin-1 character; other
  // strings and floats have an identity that these values do not.
  if (auto* a = v.string()) {
    const std::string& b = *o.string();
    std::size_t pos = 0;
    // The empty text is ruled out before decoding, which needs a byte to read. "é" decodes to 0xE9
    // and uses both its bytes, so it counts; "ab" stops at position 1 of 2 and does not.
    const bool cached = a->empty() || (decode_utf8(*a, pos) < 0x100 && pos == a->size());
    return cached && *a == b;
  }
  return false;
}

// The name is looked up in a table, so it must be hashable.
TestResult unhashable(const Value& v, int depth = 0) {
  // A tuple is hashable only if all its items are, so they are checked in turn, down to a fixed
  // depth. As in no_args, the value returned on success means nothing; only an error counts.
  if (auto* l = v.list()) {
    if (!l->tuple) return std::unexpected(fmt::format("unhashable type: '{}'", type_name(v)));
    if (depth > 200) return std::unexpected(std::string("maximum recursion depth exceeded"));
    for (const auto& x : l->items)
      if (auto r = unhashable(x, depth + 1); !r) return r;
  }
  if (v.dict()) return std::unexpected(std::string("unhashable type: 'dict'"));
  return false;
}
TestResult t_filter(Evaluator&, const Value& v, Args& args) {
  auto ok = no_args("filter", args);
  if (!ok) return ok;
  if (auto r = unhashable(v); !r) return r;
  // A hashable value that is not a text, such as 3, names no filter and gives false rather than an
  // error.
  return v.string() && find_filter(*v.string()) != nullptr;
}
TestResult t_test(Evaluator&, const Value& v, Args& args) {
  auto ok = no_args("test", args);
  if (!ok) return ok;
  if (auto r = unhashable(v); !r) return r;
  return v.string() && find_test(*v.string()) != nullptr;
}
// The value is not looked at: with no arguments the answer is false for anything.
TestResult t_escaped(Evaluator&, const Value&, Args& args) {
  auto ok = no_args("escaped", args);
  if (!ok) return ok;
  return false;
}

struct TestEntry {
  std::string_view name;
  TestFn fn;
};

// Several names may share one function, as `eq`, `equalto` and `==` do. The scan in find_test
// stops at the first match, so a repeated name would hide the later entry.
constexpr TestEntry kTests[] = {
    {"defined", t_defined},
    {"undefined", t_undefined},
    {"none", t_none},
    {"boolean", t_boolean},
    {"false", t_false},
    {"true", t_true},
    {"number", t_number},
    {"integer", t_integer},
    {"float", t_float},
    {"string", t_string},
    {"mapping", t_mapping},
    {"sequence", t_sequence},
    {"iterable", t_iterable},
    {"callable", t_callable},
    {"even", t_even},
    {"odd", t_odd},
    {"divisibleby", t_divisibleby},
    {"eq", t_compare<0>},
    {"equalto", t_compare<0>},
    {"==", t_compare<0>},
    {"ne", t_compare<1>},
    {"!=", t_compare<1>},
    {"lt", t_compare<2>},
    {"lessthan", t_compare<2>},
    {"<", t_compare<2>},
    {"le", t_compare<3>},
    {"<=", t_compare<3>},
    {"gt", t_compare<4>},
    {"greaterthan", t_compare<4>},
    {">", t_compare<4>},
    {"ge", t_compare<5>},
    {">=", t_compare<5>},
    {"in", t_in},
    {"lower", t_lower},
    {"upper", t_upper},
    {"sameas", t_sameas},
    {"filter", t_filter},
    {"test", t_test},
    {"escaped", t_escaped},
};

}  // namespace

// Gives null for an unknown name, which callers must check before calling; t_test turns that null
// into its answer.
TestFn find_test(std::string_view name) {
  for (const auto& t : kTests)
    if (t.name == name) return t.fn;
  return nullptr;
}

}  // namespace qm::support::tmpl
