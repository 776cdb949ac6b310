// Value parsers: from one raw word to its typed value, with the failure texts users see.

#include <cstdlib>
#include <limits>

#include "support/args/internal.hpp"
#include "support/text/ascii.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::args {

using namespace internal;

// ---------------------------------------------------------------------------------------
// Value parsers

namespace detail {

// Only the outcome counts here: the `std::any` of a success is empty, so a caller must take the
// text from `raw` itself.
std::expected<std::any, ValueFailure> utf8_or_failure(std::string_view raw) {
  if (!is_valid_utf8(raw))
    return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidUtf8, ""});
  return std::any();
}

// Decimal only, with one optional sign. The value is built on its own side of zero, since the
// minimum has no positive counterpart in 64 bits.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool neg = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone "+" or "-" ends here, with the text of a bad digit rather than that of an empty string.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::int64_t value = 0;
  // All characters are checked before any arithmetic, so a long word with a stray letter at its
  // end is reported as an invalid digit and not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  for (char c : digits) {
    int d = c - '0';
    if (neg) {
      // Tested before the multiplication, as signed overflow is undefined. Division truncates
      // toward zero: at -922337203685477580 a next digit 8 gives that same bound and passes,
      // reaching the minimum exactly, while 9 gives a bound of -922337203685477579 and fails.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace detail

namespace {

// Takes a leading "+" but no minus: "-1" fails as an invalid digit, not as too small.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rearranged from `value * 10 + d > max`, which would wrap around unnoticed. At
    // 1844674407370955161 a last digit 5 still fits; 6 lowers the bound by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + d;
  }
  return value;
}

// Checks the whole grammar by hand before `strtod` sees the text, because `strtod` alone would
// also take leading spaces, hexadecimal and trailing garbage.
std::expected<double, std::string> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  constexpr std::string_view kInvalid = "invalid float literal";
  bool neg = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii::iequals(body, "inf") || ascii::iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here: "-nan" gives the same quiet NaN as "nan".
  if (ascii::iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on one side of the dot are enough: "5." and ".5" pass, "." and a lone sign do not.
  if (int_digits + frac_digits == 0) return std::unexpected(std::string(kInvalid));
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::unexpected(std::string(kInvalid));
  }
  // Anything left over fails: "0x10" stops at the "x", "1.2.3" at its second dot.
  if (i != body.size()) return std::unexpected(std::string(kInvalid));
  // `strtod` needs a terminated string, which a view into a longer word does not give.
  std::string copy(body);
  if (!copy.empty() && copy.front() == '.') copy.insert(copy.begin(), '0');
  double value = std::strtod(copy.c_str(), nullptr);  // grammar already checked; no locale digits
  // Magnitude is not checked: "1e999" comes back as infinity. Negating afterwards keeps the sign
  // of "-0".
  return neg ? -value : value;
}

}  // namespace

ValueParser ValueParser::string() {
  ValueParser p;
  p.parse = [](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    if (!is_valid_utf8(raw))
      return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidUtf8, ""});
    return std::any(std::string(raw));
  };
  return p;
}

// Takes any bytes, and stores them as a `std::string` just as `string()` does, so both are read
// back with the same cast.
ValueParser ValueParser::os_string() {
  ValueParser p;
  p.parse = [](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    return std::any(std::string(raw));
  };
  return p;
}

// The parsed value is the index of the match as a `std::size_t`, not its text, so the order of
// `values` is part of the contract. Of duplicates the first wins, and an empty list refuses every
// word.
ValueParser ValueParser::enumeration(std::vector<std::string> values) {
  ValueParser p;
  p.possible_values = values;
  // The lambda holds its own copy: changing `possible_values` later does not change what is
  // accepted.
  p.parse = [values](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == raw) return std::any(i);
    }
    return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidValue, ""});
  };
  return p;
}

// Yields a `bool`, not an index as `enumeration` does. The match is exact, so "True" and "1" are
// refused; the listed words and the comparisons must be kept in step.
ValueParser ValueParser::boolean() {
  ValueParser p;
  p.possible_values = {"true", "false"};
  p.parse = [](std::string_view raw) -> std::expected<std::any, ValueFailure> {
    if (raw == "true") return std::any(true);
    if (raw == "false") return std::any(false);
    return std::unexpected(ValueFailure{ValueFailure::Kind::InvalidValue, ""});
  };
  return p;
}

ValueParser ValueParser::f64() {
  return custom<double>([](std::string_view t) { return parse_f64(t); });
}

ValueParser ValueParser::u64() {
  return custom<std::uint64_t>([](std::string_view t) { return parse_u64(t); });
}

ValueParser ValueParser::non_zero_u64() {
  return custom<std::uint64_t>([](std::string_view t) -> std::expected<std::uint64_t, std::string> {
    auto v = parse_u64(t);
    // Tested on the parsed value, so "+0" and "000" are refused too; a failure of `parse_u64`
    // passes through with its own text.
    if (v && *v == 0) return std::unexpected("number would be zero for non-zero type");
    return v;
  });
}

}  // namespace qm::support::args
