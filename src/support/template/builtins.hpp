#pragma once

// The tables of built-in filters, tests, global functions and methods, looked up by name.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/template/value.hpp"

namespace qm::support::tmpl {

class Evaluator;

using FilterFn = Result (*)(Evaluator& ev, const Value& v, Args& args);
using TestFn = std::expected<bool, std::string> (*)(Evaluator& ev, const Value& v, Args& args);
using MethodFn = Result (*)(Evaluator& ev, const Value& self, Args& args);

FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);
// A method of a string, list, dict or number, bound to its value; nullopt where the type has none.
std::optional<Value> find_method(const Value& self, std::string_view name);
// real, imag, numerator and denominator of an int, bool or float; nullopt for anything else.
std::optional<Value> number_attr(const Value& self, std::string_view name);
// The methods beyond the common ones: most of str's, and those that change a list or dict.
MethodFn find_more_method(const Value& self, std::string_view name);
// range, dict, namespace, cycler and joiner; undefined for any other name.
std::optional<Value> find_global(std::string_view name);

// The integers of a `range(…)`, worked out one at a time rather than built.
struct IntRange {
  std::int64_t start = 0, step = 1;
  std::uint64_t count = 0;
  std::int64_t at(std::uint64_t k) const {
    return static_cast<std::int64_t>(start + static_cast<__int128>(k) * step);
  }
};
// What `range(args)` gives, or its error.
std::expected<IntRange, std::string> range_of(const Args& args);
// Whether `v` is the global function `range`.
bool is_range(const Value& v);

// Binds a call's arguments to named parameters as a Python function would; parameters the
// call leaves out stay empty.
std::expected<std::vector<std::optional<Value>>, std::string> bind(
    std::string_view function, Args& args, std::initializer_list<std::string_view> params);

// A random number below `n` (above 0), for `random` and `lipsum`.
std::uint64_t random_below(std::uint64_t n);

// Whether a and b, which compare() orders, are unordered for Python: a NaN, alone or where
// two lists first differ, makes <, <=, > and >= all false.
bool unordered(const Value& a, const Value& b);

// Python's hash() check: lists, dicts and the set-like views cannot be keys.
std::expected<void, std::string> hashable(const Value& v);

// The `reverse` of a sort, which Python reads as an integer: none, a float or a string fails.
std::expected<bool, std::string> reverse_arg(const std::optional<Value>& v);

// Python's str.upper() or str.lower(); an ASCII text is mapped byte by byte.
Value change_case(const StrData& t, bool upper);

// Python's printf-style `%` formatting and str.format.
std::expected<std::string, std::string> percent_format(std::string_view fmt, const Value& args);
std::expected<std::string, std::string> str_format(std::string_view fmt, Args& args);

}  // namespace qm::support::tmpl

// Binds `args` of the enclosing function to the named parameters as `bound`, or returns the
// binding error.
#define ARGS(name, ...)                                              \
  auto bound = ::qm::support::tmpl::bind(name, args, {__VA_ARGS__}); \
  if (!bound) return std::unexpected(bound.error());
// Declares `var` from an expected value, or returns its error.
#define GET_OR_FAIL(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(var.error());
