// Python's two string formatting languages: printf-style `%` and str.format.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/template/builtins.hpp"
#include "support/template/evaluator.hpp"
#include "support/template/pystr.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {
namespace {

using Text = std::expected<std::string, std::string>;

// Both languages fill this one structure. In width and precision, -1 means absent, so that an
// explicit 0 stays distinct. The `%` parser leaves fill, no_neg_0 and grouping at their defaults
// and sets `zero`; parse_spec does not touch `zero` and expresses a leading 0 through fill and
// align instead.
struct Spec {
  std::string fill = " ";
  char align = 0;  // '<', '>', '^', '='
  char sign = 0;   // '+', '-', ' '
  bool no_neg_0 = false;
  bool alt = false;
  bool zero = false;
  // Counted in code points, not bytes, as is the precision of a text.
  std::int64_t width = -1;
  char grouping = 0;  // ',' or '_'
  std::int64_t precision = -1;
  char type = 0;
};

// A zero or negative count gives an empty string, so callers may pass an unused pad as it is. The
// unit may be several bytes long, since a fill is one code point of UTF-8. The size is not limited
// here: callers run too_large first.
std::string repeat(std::string_view s, std::int64_t n) {
  if (n <= 0) return {};
  if (s.size() == 1) return std::string(static_cast<std::size_t>(n), s[0]);
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return out;
}

// Four bytes hold the longest UTF-8 sequence. Callers must have refused surrogates and values past
// 0x10ffff already.
std::string char_utf8(char32_t cp) {
  char buf[4];
  return std::string(buf, put_utf8(buf, cp));
}

// Python's ascii(): repr with every character beyond ASCII escaped.
std::string ascii_repr(const Value& v) {
  const std::string r = repr(v);
  std::string out;
  for (std::size_t pos = 0; pos < r.size();) {
    // decode_utf8 moves `pos` past the character it reads, which is what advances the loop.
    const char32_t c = decode_utf8(r, pos);
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0x100)
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
    else if (c < 0x10000)
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    else
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c));
  }
  return out;
}

// The digits of a finite, non-negative double as Python's dtoa gives them: no leading or
// trailing zeros ("0" for zero), the decimal point after `decpt` of them. Mode 0 is the
// shortest repr, mode 2 `n` significant digits, mode 3 `n` digits after the point.
struct DtoaDigits {
  // The value is 0.DIGITS times ten to the power decpt: 123.45 is "12345" with decpt 3, and
  // 0.00123 is "123" with decpt -2.
  std::string digits;
  int decpt = 1;
};

// std::to_chars does the correctly rounded conversion, and its text is then reduced to bare digits
// and a point position. `a` must be finite and non-negative, `n` must not be negative, and mode 2
// needs `n` of at least 1 because one digit stands before the point.
DtoaDigits dtoa(double a, int mode, int n) {
  // In fixed notation the largest double has 309 digits before the point, so 400 bytes beyond the
  // `n` decimals leave room for those and the point.
  std::string buf(static_cast<std::size_t>(n) + 400, '\0');
  char* const first = buf.data();
  char* const last = first + buf.size();
  DtoaDigits d;
  if (mode == 3) {
    const auto r = std::to_chars(first, last, a, std::chars_format::fixed, n);
    const std::string_view t(first, static_cast<std::size_t>(r.ptr - first));
    const auto dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    // With n = 0 to_chars writes no point, and the whole text is then the integer part. 0.05 with
    // n = 2 gives "0.05", so digits "005" and decpt 1 until the leading zeros are dropped below.
    d.digits =
        std::string(whole) + std::string(dot == std::string_view::npos ? "" : t.substr(dot + 1));
    d.decpt = static_cast<int>(whole.size());
  } else {
    const auto r = mode == 0 ? std::to_chars(first, last, a, std::chars_format::scientific)
                             : std::to_chars(first, last, a, std::chars_format::scientific, n - 1);
    const std::string_view t(first, static_cast<std::size_t>(r.ptr - first));
    const auto e = t.find('e');
    for (char c : t.substr(0, e))
      if (c != '.') d.digits += c;
    int exp = 0;
    const auto ep = t.substr(e + 1);
    // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    std::from_chars(ep.data() + (ep[0] == '+' ? 1 : 0), ep.data() + ep.size(), exp);
    // Scientific form has one digit before the point: 1.25e-05 gives "125" with decpt -4, that is
    // 0.125e-4.
    d.decpt = exp + 1;
  }
  const auto lead = d.digits.find_first_not_of('0');
  // This also catches a value that rounded to zero, such as 0.001 with two decimals. Returning
  // here also guarantees a nonzero digit for the trimming below.
  if (lead == std::string::npos) return DtoaDigits{"0", 1};
  d.digits.erase(0, lead);
  // Each dropped leading zero moves the point one place left: "005" with decpt 1 becomes "5" with
  // decpt -1, which is 0.05.
  d.decpt -= static_cast<int>(lead);
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  return d;
}

// Python's PyOS_double_to_string: `code` is one of eEfFgGr.
std::string double_to_string(double x, char code, int precision, bool alt, bool add_dot_0,
                             bool no_neg_0) {
  // The case of `code` affects just the exponent letter and the spelling of inf and nan, so it is
  // remembered here and the rest works on the lower-case letter.
  const bool upper = std::isupper(static_cast<unsigned char>(code));
  code = static_cast<char>(std::tolower(static_cast<unsigned char>(code)));
  bool neg = std::signbit(x);
  if (std::isnan(x)) return upper ? "NAN" : "nan";
  if (std::isinf(x)) return std::string(neg ? "-" : "") + (upper ? "INF" : "inf");
  int mode = 0;
  if (code == 'e') {
    mode = 2;
    // For 'e' the precision counts digits after the point, while mode 2 counts all significant
    // digits, including the one before it.
    ++precision;
  } else if (code == 'f') {
    mode = 3;
  } else if (code == 'g') {
    mode = 2;
    // A 'g' precision of 0 means 1, as in C; mode 2 could not work with 0 digits.
    precision = std::max(precision, 1);
  }
  const DtoaDigits d = dtoa(std::fabs(x), mode, precision);
  // Tested on the rounded digits, so -0.001 with one decimal also loses its sign and prints as
  // 0.0.
  if (no_neg_0 && d.digits == "0") neg = false;
  const int ndigits = static_cast<int>(d.digits.size());
  int decpt = d.decpt;
  // The digit position at which output must end, counted from the first digit. dtoa has removed
  // trailing zeros, and whatever lies between its digits and `vend` is filled with zeros again:
  // 1.5 as .3f has decpt 1 and vend 4, giving 1.500.
  int vend = ndigits;
  bool use_exp = false;
  if (code == 'e') {
    use_exp = true;
    vend = precision;
  } else if (code == 'f') {
    vend = decpt + precision;
  } else if (code == 'g') {
    // With add_dot_0 the switch to an exponent comes one digit earlier: 123.0 with precision 3 is
    // 1.23e+02 without a type, but 123 under 'g'.
    use_exp = decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision);
    // The alternate form keeps the trailing zeros that 'g' otherwise drops.
    if (alt) vend = precision;
  } else {
    // The limits of Python's repr: 0.0001 has decpt -3 and stays fixed, 0.00001 has decpt -4 and
    // becomes 1e-05; 1e15 has decpt 16 and stays fixed, 1e16 becomes 1e+16.
    use_exp = decpt <= -4 || decpt > 16;
  }
  int exp = 0;
  if (use_exp) {
    // The exponent takes over the scale, and the digits are laid out with one of them before the
    // point.
    exp = decpt - 1;
    decpt = 1;
  }
  const int vstart = decpt <= 0 ? decpt - 1 : 0;
  // Output reaches at least to the point, so integer zeros are written, and one place further when
  // ".0" is wanted: 3.0 has digits "3", decpt 1 and vend 2.
  vend = std::max(vend, !use_exp && add_dot_0 ? decpt + 1 : decpt);
  std::string out = neg ? "-" : "";
  // Below one, a single 0 stands before the point and -decpt zeros after it: "123" with decpt -2
  // becomes 0.00123.
  if (decpt <= 0) {
    out.append(static_cast<std::size_t>(decpt - vstart), '0');
    out += '.';
    out.append(static_cast<std::size_t>(-decpt), '0');
  }
  // When decpt equals ndigits the point lands at the end of the text; zeros up to `vend` may
  // follow it, or it is removed below.
  if (0 < decpt && decpt <= ndigits) {
    out += std::string_view(d.digits).substr(0, static_cast<std::size_t>(decpt));
    out += '.';
    out += std::string_view(d.digits).substr(static_cast<std::size_t>(decpt));
  } else {
    out += d.digits;
  }
  // The number has more integer places than digits: 1200 is "12" with decpt 4, so two zeros come
  // before the point and any decimals after it.
  if (ndigits < decpt) {
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += '.';
    out.append(static_cast<std::size_t>(std::max(vend - decpt, 0)), '0');
  } else {
    out.append(static_cast<std::size_t>(std::max(vend - ndigits, 0)), '0');
  }
  // This must come before the exponent is added, while a bare point is still the last character:
  // "1." becomes "1" and then 1e+16.
  if (out.back() == '.' && !alt) out.pop_back();
  // The exponent has a sign and at least two digits, as in C: e+16, e-05, e+100.
  if (use_exp) out += fmt::format("{}{:+03d}", upper ? 'E' : 'e', exp);
  return out;
}

// Python's digit grouping from the right, padded with zeros to `min_width` where the fill is
// zeros; `interval` 0 groups nothing.
std::string group_digits(std::string_view digits, std::int64_t min_width, char sep,
                         std::int64_t interval) {
  // Built from the last digit to the first, because groups count from the right, and reversed at
  // the end.
  std::string out;  // reversed
  auto remaining = static_cast<std::int64_t>(digits.size());
  bool use_sep = false;
  // Writes one group of `len` places, zeros standing in once the digits run out, and returns how
  // many real digits it used. The separator goes in front of every group but the first, so none
  // ends up at the outer edge.
  auto put = [&](std::int64_t len) {
    const std::int64_t zeros = std::max<std::int64_t>(0, len - remaining);
    const std::int64_t chars = std::max<std::int64_t>(0, std::min(remaining, len));
    if (use_sep) out += sep;
    for (std::int64_t i = 0; i < chars; ++i)
      out += digits[static_cast<std::size_t>(remaining - 1 - i)];
    out.append(static_cast<std::size_t>(zeros), '0');
    return chars;
  };
  bool done = false;
  while (interval > 0) {
    // The group is full while digits or width remain to fill it. The floor of 1 keeps a group from
    // being empty, so the result may be one wider than asked: "42" with min_width 4 gives 0,042,
    // since ",042" would begin with a separator.
    const std::int64_t len =
        std::min(interval, std::max<std::int64_t>(std::max(remaining, min_width), 1));
    remaining -= put(len);
    use_sep = true;
    min_width -= len;
    if (remaining <= 0 && min_width <= 0) {
      done = true;
      break;
    }
    // The separator before the next group takes up one place of the width. "42" with min_width 6
    // takes 3 places, then 1 for the comma, then 2, giving 00,042.
    min_width -= 1;
  }
  // Reached without grouping: all digits and zero padding go out as a single group.
  if (!done) put(std::max<std::int64_t>(std::max(remaining, min_width), 1));
  std::reverse(out.begin(), out.end());
  return out;
}

// Lays out a number as Python's format() does: [pad][sign][prefix][pad][digits][rest][pad].
Text layout_number(char sign, std::string_view prefix, std::string_view digits,
                   std::string_view rest, const Spec& s, std::int64_t interval) {
  // A minus passed by the caller stands; the requested plus or space is for numbers that have
  // none.
  if (!sign && (s.sign == '+' || s.sign == ' ')) sign = s.sign;
  const auto fixed =
      static_cast<std::int64_t>((sign ? 1 : 0) + prefix.size() + code_point_count(rest));
  // Zero padding after the sign is left to group_digits, so that the zeros are grouped along with
  // the digits.
  const std::int64_t min_width = s.fill == "0" && s.align == '=' ? s.width - fixed : 0;
  // inf, nan and a 'c' character come with no digits. Grouping would invent a 0 for them, so they
  // skip it and any zero fill is added as ordinary inner padding: inf with "06" gives 000inf.
  const std::string grouped =
      digits.empty() ? "" : group_digits(digits, min_width, s.grouping, s.grouping ? interval : 0);
  // Digits and separators are ASCII, so the byte size of `grouped` is its width.
  const std::int64_t pad = s.width - fixed - static_cast<std::int64_t>(grouped.size());
  std::int64_t left = 0, inner = 0, right = 0;
  if (pad > 0) {
    if (s.align == '<')
      right = pad;
    else if (s.align == '^')
      left = pad / 2, right = pad - pad / 2;
    else if (s.align == '=')
      inner = pad;
    else
      left = pad;
  }
  // The whole result counts, not the padding alone: a width at the limit is past it.
  const std::uint64_t padding = static_cast<std::uint64_t>(std::max<std::int64_t>(pad, 0));
  if (auto big = too_large(padding, s.fill.size())) return std::unexpected(*big);
  if (auto big = too_large(padding * s.fill.size() + (sign ? 1 : 0) + prefix.size() +
                           grouped.size() + rest.size()))
    return std::unexpected(*big);
  std::string out = repeat(s.fill, left);
  if (sign) out += sign;
  out += prefix;
  out += repeat(s.fill, inner);
  out += grouped;
  out += rest;
  out += repeat(s.fill, right);
  return out;
}

// Turns the spec into a code and precision for double_to_string, then cuts the text into sign,
// integer digits and the remainder for layout_number.
Text format_float(double x, Spec s) {
  bool add_dot_0 = false, percent = false;
  int default_precision = 6;
  char type = s.type;
  // Without a type the result looks like repr, the shortest digits that read back as the same
  // double, with at least one decimal: 3.0 gives 3.0, not 3.
  if (!type) {
    add_dot_0 = true;
    type = 'r';
    default_precision = 0;
  }
  if (type == 'n') type = 'g';
  if (type == '%') {
    type = 'f';
    x *= 100;
    percent = true;
  }
  // Checked before the narrowing to int and before dtoa allocates a buffer of this size.
  if (auto big = too_large(static_cast<std::uint64_t>(std::max<std::int64_t>(s.precision, 0))))
    return std::unexpected(*big);
  int precision = static_cast<int>(s.precision);
  // An explicit precision turns the typeless form into 'g', but add_dot_0 stays set: 3.0 with ".3"
  // still gives 3.0.
  if (precision < 0)
    precision = default_precision;
  else if (type == 'r')
    type = 'g';
  std::string text = double_to_string(x, type, precision, s.alt, add_dot_0, s.no_neg_0);
  if (percent) text += '%';
  char sign = 0;
  std::string_view t = text;
  if (t[0] == '-') {
    sign = '-';
    t.remove_prefix(1);
  }
  // The integer part ends at the first character that is not a digit, and it alone is grouped:
  // 1234.50% splits into "1234" and ".50%", 1e+16 into "1" and "e+16", and inf has no digits at
  // all.
  const auto n = std::min(t.find_first_not_of("0123456789"), t.size());
  return layout_number(sign, "", t.substr(0, n), t.substr(n), s, 3);
}

// The type name serves error messages alone. Float types such as 'f' or '%' must be handled by the
// caller; here they are unknown codes.
Text format_int(std::int64_t n, Spec s, std::string_view type_name) {
  if (s.precision >= 0)
    return std::unexpected(std::string("Precision not allowed in integer format specifier"));
  if (s.no_neg_0)
    return std::unexpected(
        std::string("Negative zero coercion (z) not allowed in integer format specifier"));
  if (s.type == 'c') {
    if (s.sign)
      return std::unexpected(std::string("Sign not allowed with integer format specifier 'c'"));
    if (s.alt)
      return std::unexpected(
          std::string("Alternate form (#) not allowed with integer format specifier 'c'"));
    if (n < 0 || n > 0x10ffff) return std::unexpected(std::string("%c arg not in range(0x110000)"));
    if (n >= 0xd800 && n < 0xe000)
      return std::unexpected(std::string("a surrogate cannot be written as UTF-8"));
    // The character is passed as the remainder, not as digits, so it is not grouped and counts as
    // one place however many bytes it has.
    return layout_number(0, "", "", char_utf8(static_cast<char32_t>(n)), s, 3);
  }
  const char type = s.type ? s.type : 'd';
  const bool neg = n < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude
  // 9223372036854775808 does not fit the signed type.
  const std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits, prefix;
  std::int64_t interval = 3;
  switch (type) {
    case 'd':
    case 'n':
      digits = std::to_string(a);
      break;
    case 'b':
      digits = fmt::format("{:b}", a);
      break;
    case 'o':
      digits = fmt::format("{:o}", a);
      break;
    case 'x':
      digits = fmt::format("{:x}", a);
      break;
    case 'X':
      digits = fmt::format("{:X}", a);
      break;
    default:
      return std::unexpected(
          fmt::format("Unknown format code '{}' for object of type '{}'", type, type_name));
  }
  if (type != 'd' && type != 'n') {
    // Binary, octal and hexadecimal digits are grouped by four, as in dead_beef, and the alternate
    // form puts 0b, 0o, 0x or 0X in front.
    interval = 4;
    if (s.alt) prefix = std::string("0") + (type == 'X' ? 'X' : type);
  }
  return layout_number(neg ? '-' : 0, prefix, digits, "", s, interval);
}

// Python's format(value, spec) for the values a template has.
Text format_field(const Value& v, std::string_view spec_text);

// A `%s`, `%r` or `%a` conversion, appended to `out`. A text is read in place, and only as far
// as its precision and width need: its length is known with it.
std::expected<void, std::string> percent_text(const Value& v, const Spec& s, std::string& out) {
  const StrData* t = s.type == 's' ? v.text() : nullptr;
  std::string made;
  // `made` owns the converted text, while a plain `%s` of a text is viewed inside `v`; `body`
  // refers to one or the other, so both must outlive it.
  if (!t) made = s.type == 's' ? str(v) : s.type == 'r' ? repr(v) : ascii_repr(v);
  std::string_view body = t ? std::string_view(t->bytes()) : std::string_view(made);
  std::optional<std::size_t> length;
  if (s.precision >= 0) {
    std::size_t pos = 0, n = 0;
    // Counts code points while `pos` counts bytes, so a cut cannot fall inside a character:
    // precision 3 on "héllo" stops at n = 3 and pos = 4.
    for (; pos < body.size() && n < static_cast<std::size_t>(s.precision); ++n)
      decode_utf8(body, pos);
    body = body.substr(0, pos);
    length = n;
  }
  std::size_t pad = 0;
  if (s.width > 0) {
    const std::size_t n = length ? *length : t ? t->length() : code_point_count(body);
    // Compared before subtracting, because both are unsigned and a text longer than the width
    // would wrap around.
    if (static_cast<std::uint64_t>(s.width) > n) pad = static_cast<std::size_t>(s.width) - n;
  }
  // The limit applies to the output so far plus this piece, and it is checked before anything is
  // appended.
  if (auto big = too_large(std::uint64_t{out.size()} + body.size() + pad))
    return std::unexpected(*big);
  // Padding goes on the left unless '-' was given, and it is spaces even with the '0' flag.
  if (s.align != '<') out.append(pad, ' ');
  out += body;
  if (s.align == '<') out.append(pad, ' ');
  return {};
}

// One `%` conversion of Python's printf-style formatting.
Text percent_one(const Value& v, const Spec& s) {
  // The switch first makes an unpadded text of sign, prefix and digits; the code after it takes
  // that apart again to put the padding in the right place.
  const char t = s.type;
  const bool ljust = s.align == '<';
  std::string body;
  bool numeric = true;
  const bool number = as_number(v).has_value();
  // An undefined value reports its own message in place of the type error, which would hide the
  // real cause.
  auto undefined_or = [&](std::string message) -> Text {
    return std::unexpected(v.is_undefined() ? undefined_message(v) : std::move(message));
  };
  switch (t) {
    case 'c': {
      numeric = false;
      if (auto* text = v.string(); text && code_point_count(*text) == 1) {
        body = *text;
      } else if (auto n = as_int(v)) {
        if (*n < 0 || *n > 0x10ffff)
          return std::unexpected(std::string("%c arg not in range(0x110000)"));
        if (*n >= 0xd800 && *n < 0xe000)
          return std::unexpected(std::string("a surrogate cannot be written as UTF-8"));
        body = char_utf8(static_cast<char32_t>(*n));
      } else {
        return undefined_or("%c requires int or char");
      }
      break;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      std::int64_t n = 0;
      if (auto i = as_int(v)) {
        n = *i;
      } else if (number && (t == 'd' || t == 'i' || t == 'u')) {
        const double d = *as_number(v);
        if (std::isnan(d))
          return std::unexpected(std::string("cannot convert float NaN to integer"));
        if (std::isinf(d))
          return std::unexpected(std::string("cannot convert float infinity to integer"));
        // The bound lies just under 2^63, about 9.223e18, because casting a double outside the
        // int64 range is undefined behaviour.
        if (!(std::fabs(d) < 9.2e18))
          return std::unexpected(std::string("integer result out of range"));
        n = static_cast<std::int64_t>(d);
      } else {
        return undefined_or(fmt::format(
            "%{} format: {} is required, not {}", t,
            t == 'o' || t == 'x' || t == 'X' ? "an integer" : "a real number", type_name(v)));
      }
      const std::uint64_t a =
          n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      std::string digits = t == 'o'   ? fmt::format("{:o}", a)
                           : t == 'x' ? fmt::format("{:x}", a)
                           : t == 'X' ? fmt::format("{:X}", a)
                                      : std::to_string(a);
      // For integers the precision is a minimum digit count: 42 under %.5d gives 00042. It is
      // applied before the sign and prefix are added, so they do not count toward it.
      if (s.precision > static_cast<std::int64_t>(digits.size()))
        digits.insert(0, static_cast<std::size_t>(s.precision) - digits.size(), '0');
      body = n < 0 ? "-" : "";
      // The layout below removes exactly these two characters under the same condition, so the two
      // places must change together.
      if (s.alt && t != 'd' && t != 'i' && t != 'u') body += std::string("0") + t;
      body += digits;
      break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      if (!number) return undefined_or(fmt::format("must be real number, not {}", type_name(v)));
      // The cast to int holds because percent_format refuses a precision above 100000.
      body = double_to_string(*as_number(v), t, static_cast<int>(s.precision < 0 ? 6 : s.precision),
                              s.alt, false, false);
      break;
    }
    default:
      return std::unexpected(fmt::format("unsupported format character '{}'", t));
  }
  // Python's layout: zeros go between the sign (and 0x prefix) and the digits; '-' overrides
  // '0'; text is padded with spaces.
  const bool zeros = numeric && s.zero && !ljust;
  std::string_view rest = body;
  std::string sign;
  if (numeric) {
    // A numeric body has at least one character here, so reading the first is valid.
    if (rest[0] == '-' || rest[0] == '+') {
      sign = rest.substr(0, 1);
      rest.remove_prefix(1);
    } else if (s.sign == '+' || s.sign == ' ') {
      sign = std::string(1, s.sign);
    }
  }
  std::string prefix;
  if (s.alt && (t == 'o' || t == 'x' || t == 'X')) {
    prefix = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  // Counted in code points for the sake of `%c`, whose single character may take several bytes.
  const auto len = static_cast<std::int64_t>(sign.size() + prefix.size() + code_point_count(rest));
  // An absent width of -1 ends up as no padding.
  const std::int64_t pad = std::max<std::int64_t>(s.width - len, 0);
  if (auto big = too_large(static_cast<std::uint64_t>(pad))) return std::unexpected(*big);
  if (ljust)
    return sign + prefix + std::string(rest) + std::string(static_cast<std::size_t>(pad), ' ');
  // 255 under %#08x has prefix "0x", digits "ff" and pad 4, giving 0x0000ff.
  if (zeros)
    return sign + prefix + std::string(static_cast<std::size_t>(pad), '0') + std::string(rest);
  return std::string(static_cast<std::size_t>(pad), ' ') + sign + prefix + std::string(rest);
}

}  // namespace

// Walks the format once, copying plain characters and turning each conversion into a Spec. Text
// conversions are appended to the output directly, others go through percent_one. `next` is the
// position in the arguments, shared by values and by `*` widths and precisions.
std::expected<std::string, std::string> percent_format(std::string_view f, const Value& args) {
  const DictData* mapping = args.dict();
  // Python takes any single argument with items (a dict, a list, an undefined value) as a
  // mapping: arguments it leaves unused are no error.
  const bool has_items = mapping || args.is_undefined() || (args.list() && !args.list()->tuple);
  // A tuple's items are read where they are.
  Values single;
  const auto* l = args.list();
  // Anything but a tuple is one argument, a list included. `single` is declared outside because
  // `values` may refer to it for the whole call.
  if (!l || !l->tuple) single.push_back(args);
  const Values& values = l && l->tuple ? l->items : single;
  std::size_t next = 0;
  std::string out;
  // Room for the texts given, which are usually copied whole.
  std::uint64_t room = f.size();
  for (const auto& v : values)
    if (auto* t = v.string()) room += t->size();
  out.reserve(room_for(static_cast<std::size_t>(std::min(room, kMaxSize))));
  // Set once a key is used: later conversions without a key then fail, and the check for unused
  // arguments is skipped.
  bool used_mapping = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i >= f.size()) return std::unexpected(std::string("incomplete format"));
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    std::optional<Value> keyed;
    if (f[i] == '(') {
      // The key runs to the matching parenthesis.
      std::size_t close = i + 1;
      // Nested parentheses belong to the key, so %(a(b))s looks up "a(b)".
      for (int depth = 1; close < f.size(); ++close) {
        if (f[close] == '(') ++depth;
        if (f[close] == ')' && --depth == 0) break;
      }
      if (close >= f.size()) return std::unexpected(std::string("incomplete format key"));
      // Asked before the mapping test, so an undefined value gives its own message.
      if (args.is_undefined()) return std::unexpected(undefined_message(args));
      if (!mapping) return std::unexpected(std::string("format requires a mapping"));
      const Value* v = mapping->find(f.substr(i + 1, close - i - 1));
      if (!v) return std::unexpected(fmt::format("KeyError: '{}'", f.substr(i + 1, close - i - 1)));
      keyed = *v;
      used_mapping = true;
      i = close + 1;
    }
    Spec s;
    // Flags may come in any order and repeat. A plus wins over a space whichever comes first.
    for (; i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos; ++i) {
      if (f[i] == '-') s.align = '<';
      if (f[i] == '+') s.sign = '+';
      if (f[i] == ' ' && s.sign != '+') s.sign = ' ';
      if (f[i] == '#') s.alt = true;
      if (f[i] == '0') s.zero = true;
    }
    // -1 when absent; a negative `*` argument sets `negative` and gives its magnitude.
    bool negative = false;
    // Reads a width or a precision at `i` and moves past it. Arguments are taken in reading order,
    // so %*.*f uses up the width, the precision and then the value.
    auto number = [&]() -> std::expected<std::int64_t, std::string> {
      negative = false;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next >= values.size())
          return std::unexpected(std::string("not enough arguments for format string"));
        auto n = as_int(values[next++]);
        if (!n) return std::unexpected(std::string("* wants int"));
        // The bound of a written width, on either side (a negative width aligns left).
        if (*n > 100000 || *n < -100000) return std::unexpected(std::string("width too big"));
        negative = *n < 0;
        return negative ? -*n : *n;
      }
      std::int64_t n = -1;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        // -1 stands for no digit seen yet. Checking the limit after every digit keeps the product
        // small, so a long run of digits cannot overflow.
        n = (n < 0 ? 0 : n) * 10 + (f[i++] - '0');
        if (n > 100000) return std::unexpected(std::string("width too big"));
      }
      return n;
    };
    auto w = number();
    if (!w) return std::unexpected(w.error());
    s.width = *w;
    // Must be read before the precision is parsed, since that call resets the flag.
    if (negative) s.align = '<';
    if (i < f.size() && f[i] == '.') {
      ++i;
      auto p = number();
      if (!p) return std::unexpected(p.error());
      // A point with no number after it means precision 0, and so does a negative `*` precision.
      s.precision = negative ? 0 : std::max<std::int64_t>(*p, 0);
    }
    // One length modifier is skipped, as Python does.
    if (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'L')) ++i;
    if (i >= f.size()) return std::unexpected(std::string("incomplete format"));
    const char t = f[i];
    Value v;
    if (keyed) {
      v = *keyed;
    } else {
      // After a key, Python's arguments are that key's value, used up already.
      if (used_mapping || next >= values.size())
        return std::unexpected(std::string("not enough arguments for format string"));
      v = values[next++];
    }
    s.type = t;
    if (t == 's' || t == 'r' || t == 'a') {
      if (auto done = percent_text(v, s, out); !done) return std::unexpected(done.error());
      continue;
    }
    auto r = percent_one(v, s);
    if (!r) return std::unexpected(r.error());
    if (auto big = too_large(out.size() + r->size())) return std::unexpected(*big);
    out += *r;
  }
  // A tuple or plain value must be used up: "%d" with (1, 2) fails here, while a dict, list or
  // undefined value may go unused.
  if (!used_mapping && !has_items && next < values.size())
    return std::unexpected(std::string("not all arguments converted during string formatting"));
  return out;
}

namespace {

// Python's format-spec mini-language; `default_align` is '<' for text, '>' for numbers.
std::expected<Spec, std::string> parse_spec(std::string_view f, char default_align,
                                            char default_type) {
  // The parts are read in their fixed order: fill and alignment, sign, z, #, 0, width, grouping,
  // precision, type. Each is optional, so a part out of order is left over and fails the length
  // check near the end.
  Spec s;
  s.align = default_align;
  s.type = default_type;
  auto is_align = [](char32_t c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  std::size_t i = 0, second = 0;
  // `second` becomes the byte offset after the first character, which lets the fill be any code
  // point: in "é>5" the alignment is found at offset 2.
  const char32_t first = f.empty() ? 0 : decode_utf8(f, second);
  bool fill_given = false, align_given = false;
  // An alignment sign in second place makes the first character the fill even if it is one itself,
  // so "<<5" fills with '<'.
  if (second < f.size() && is_align(static_cast<unsigned char>(f[second]))) {
    s.fill = std::string(f.substr(0, second));
    s.align = f[second];
    fill_given = align_given = true;
    i = second + 1;
  } else if (!f.empty() && is_align(first)) {
    s.align = f[0];
    align_given = true;
    i = 1;
  }
  if (i < f.size() && (f[i] == '+' || f[i] == '-' || f[i] == ' ')) s.sign = f[i++];
  if (i < f.size() && f[i] == 'z') s.no_neg_0 = true, ++i;
  if (i < f.size() && f[i] == '#') s.alt = true, ++i;
  // For numbers a leading 0 means zeros after the sign, unless an alignment was written. For text
  // it changes just the fill: "ab" with "05" gives ab000. After an explicit fill the 0 is simply
  // read as part of the width.
  if (!fill_given && i < f.size() && f[i] == '0') {
    s.fill = "0";
    if (!align_given && default_align == '>') s.align = '=';
    ++i;
  }
  // Tells whether any digit was present, because `n` becomes 0 either way; the width is then set
  // back to -1 and a missing precision is an error.
  auto integer = [&](std::int64_t& n) {
    bool any = false;
    for (n = 0; i < f.size() && std::isdigit(static_cast<unsigned char>(f[i])); any = true) {
      // Past the size limit the number only has to stay too large: what uses it fails.
      n = std::min(n * 10 + (f[i++] - '0'), static_cast<std::int64_t>(kMaxSize) + 1);
    }
    return any;
  };
  if (!integer(s.width)) s.width = -1;
  if (i < f.size() && f[i] == ',') s.grouping = ',', ++i;
  if (i < f.size() && f[i] == '_') {
    if (s.grouping) return std::unexpected(std::string("Cannot specify both ',' and '_'."));
    s.grouping = '_', ++i;
  }
  // Catches a comma after '_' and also a second comma.
  if (i < f.size() && f[i] == ',')
    return std::unexpected(std::string("Cannot specify both ',' and '_'."));
  if (i < f.size() && f[i] == '.') {
    ++i;
    if (!integer(s.precision))
      return std::unexpected(std::string("Format specifier missing precision"));
  }
  // At most the one type character may remain.
  if (f.size() - i > 1) return std::unexpected(std::string("Invalid format specifier"));
  if (i < f.size()) s.type = f[i];
  if (s.grouping) {
    // A comma goes with decimal and float types or no type; '_' also with hexadecimal, octal and
    // binary. Text has the default type 's', so grouping is refused for it here.
    const bool ok =
        std::string_view("defgEG%F").find(s.type) != std::string_view::npos || !s.type ||
        (s.grouping == '_' && std::string_view("xXob").find(s.type) != std::string_view::npos);
    if (!ok)
      return std::unexpected(fmt::format("Cannot specify '{}' with '{}'.", s.grouping, s.type));
  }
  return s;
}

// A text laid out by a format spec, appended to `out`. A string value's text is read only as
// far as the format needs: its length is known with it.
std::expected<void, std::string> format_text(const StrData& t, std::string_view spec_text,
                                             std::string& out) {
  const std::string_view text = t.bytes();
  auto append = [&](std::string_view part) -> std::expected<void, std::string> {
    if (auto big = too_large(std::uint64_t{out.size()} + part.size())) return std::unexpected(*big);
    out += part;
    return {};
  };
  // Without a spec the text is copied whole, with no parsing and no length count.
  if (spec_text.empty()) return append(text);
  auto spec = parse_spec(spec_text, '<', 's');
  if (!spec) return std::unexpected(spec.error());
  const Spec& s = *spec;
  if (s.type != 's')
    return std::unexpected(
        fmt::format("Unknown format code '{}' for object of type 'str'", s.type));
  if (s.sign) return std::unexpected(std::string("Sign not allowed in string format specifier"));
  if (s.no_neg_0)
    return std::unexpected(
        std::string("Negative zero coercion (z) not allowed in string format specifier"));
  if (s.alt)
    return std::unexpected(
        std::string("Alternate form (#) not allowed in string format specifier"));
  if (s.align == '=')
    return std::unexpected(std::string("'=' alignment not allowed in string format specifier"));
  std::string_view body = text;
  std::optional<std::size_t> length;
  if (s.precision >= 0) {
    std::size_t pos = 0, n = 0;
    // The precision cuts by code points, and `n` doubles as the length of what is left, so the
    // full text need not be counted.
    for (; pos < text.size() && n < static_cast<std::size_t>(s.precision); ++n)
      decode_utf8(text, pos);
    body = text.substr(0, pos);
    length = n;
  }
  if (s.width <= 0) return append(body);
  const std::int64_t pad = s.width - static_cast<std::int64_t>(length ? *length : t.length());
  if (pad <= 0) return append(body);
  // Tested before the padding is multiplied by the fill's byte size in the check after it.
  if (auto big = too_large(static_cast<std::uint64_t>(pad), s.fill.size()))
    return std::unexpected(*big);
  if (auto big = too_large(std::uint64_t{out.size()} + body.size() +
                           static_cast<std::uint64_t>(pad) * s.fill.size()))
    return std::unexpected(*big);
  // Unlike str.center, an odd pad puts the extra fill on the right.
  const std::int64_t left = s.align == '>' ? pad : s.align == '^' ? pad / 2 : 0;
  out += repeat(s.fill, left);
  out += body;
  out += repeat(s.fill, pad - left);
  return {};
}

// Formats what is not a text; build sends texts to format_text. A value that is not a number
// accepts just an empty spec, which gives its str form.
Text format_field(const Value& v, std::string_view spec_text) {
  const bool number = as_number(v).has_value();
  if (!number || spec_text.empty()) {
    if (!spec_text.empty())
      return std::unexpected(
          fmt::format("unsupported format string passed to {}.__format__", type_name(v)));
    return str(v);
  }
  const auto i = as_int(v);
  // The default type separates the two kinds of number: 'd' for integers, none for floats, which
  // selects the repr-like form.
  auto spec = parse_spec(spec_text, '>', i ? 'd' : 0);
  if (!spec) return std::unexpected(spec.error());
  const char t = spec->type;
  if (i && std::string_view("eEfFgG%").find(t) != std::string_view::npos)
    return format_float(static_cast<double>(*i), *spec);
  if (i) return format_int(*i, *spec, type_name(v));
  if (t && std::string_view("eEfFgGn%").find(t) == std::string_view::npos)
    return std::unexpected(fmt::format("Unknown format code '{}' for object of type 'float'", t));
  return format_float(*as_number(v), *spec);
}

// Python's auto numbering of empty fields: once chosen, fields may not switch.
struct Numbering {
  // One object is shared with the nested specs, so numbering runs on through them: "{:{}}" takes
  // argument 0 as the value and 1 as the spec.
  enum { Unset, Auto, Manual } state = Unset;
  std::size_t next = 0;
};

// Expands the fields of `f`, calling itself for a spec that contains fields. `out` is taken by
// value so that the outer call can hand over a reserved buffer, while a nested call starts empty.
Text build(std::string_view f, Args& args, int depth, Numbering& numbering, std::string out = {}) {
  // str_format starts at 2, which allows fields inside a spec but not fields inside those.
  if (depth <= 0) return std::unexpected(std::string("Max string recursion exceeded"));
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return std::unexpected(std::string("Single '}' encountered in format string"));
    }
    if (c != '{') {
      out += c;
      if (auto big = too_large(out.size())) return std::unexpected(*big);
      continue;
    }
    if (i + 1 >= f.size())
      return std::unexpected(std::string("Single '{' encountered in format string"));
    if (f[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The field runs to the matching brace; braces inside it are fields of its spec.
    std::size_t close = i + 1;
    bool nested = false;
    for (int count = 1; close < f.size(); ++close) {
      if (f[close] == '{') ++count, nested = true;
      if (f[close] == '}' && --count == 0) break;
    }
    if (close >= f.size()) return std::unexpected(std::string("expected '}' before end of string"));
    const std::string_view body = f.substr(i + 1, close - i - 1);
    i = close;
    std::size_t end = 0;
    // Finds where the field name ends. Text in square brackets is skipped, so a ':' or '!' within
    // it does not end the name.
    for (; end < body.size(); ++end) {
      if (body[end] == '{') return std::unexpected(std::string("unexpected '{' in field name"));
      if (body[end] == '[') {
        while (end < body.size() && body[end] != ']') ++end;
        if (end == body.size()) break;
        continue;
      }
      if (body[end] == ':' || body[end] == '!') break;
    }
    const std::string_view field = body.substr(0, end);
    char conversion = 0;
    std::string_view spec_text;
    if (end < body.size() && body[end] == '!') {
      if (end + 1 >= body.size())
        return std::unexpected(std::string("end of string while looking for conversion specifier"));
      conversion = body[end + 1];
      end += 2;
      if (end < body.size() && body[end] != ':')
        return std::unexpected(std::string("expected ':' after conversion specifier"));
    }
    if (end < body.size()) spec_text = body.substr(end + 1);
    // Braces may also have been seen outside the spec; a second pass is needed just for those in
    // it.
    nested = nested && spec_text.find('{') != std::string_view::npos;
    const std::string_view key = field.substr(0, field.find_first_of(".["));
    // An empty key counts as numeric, since it stands for the next automatic number.
    const bool numeric = key.empty() || std::all_of(key.begin(), key.end(), [](char d) {
                           return std::isdigit(static_cast<unsigned char>(d));
                         });
    Value v;
    if (numeric) {
      // The first numbered or empty field settles the mode. Named fields do not take part and may
      // be mixed with either.
      if (numbering.state == Numbering::Unset)
        numbering.state = key.empty() ? Numbering::Auto : Numbering::Manual;
      if (numbering.state == Numbering::Manual && key.empty())
        return std::unexpected(std::string(
            "cannot switch from manual field specification to automatic field numbering"));
      if (numbering.state == Numbering::Auto && !key.empty())
        return std::unexpected(std::string(
            "cannot switch from automatic field numbering to manual field specification"));
      std::size_t n = numbering.next;
      if (key.empty()) {
        ++numbering.next;
      } else {
        // Also refuses an index too large for size_t, which from_chars reports as an error.
        const auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
        if (ec != std::errc() || p != key.data() + key.size())
          return std::unexpected(std::string("Too many decimal digits in format string"));
      }
      if (n >= args.positional.size())
        return std::unexpected(fmt::format("Replacement index {} out of range", n));
      v = args.positional[n];
    } else {
      auto it = std::find_if(args.keyword.begin(), args.keyword.end(),
                             [&](const auto& kv) { return kv.first == key; });
      if (it == args.keyword.end()) return std::unexpected(fmt::format("KeyError: '{}'", key));
      v = it->second;
    }
    // Comes after the lookup, so a missing name is reported before an unsupported attribute or
    // index.
    if (field.size() != key.size())
      return std::unexpected(std::string("attribute and index fields are not supported"));
    // A conversion makes the value a text, so the spec is then read by the rules for text: 42
    // under "{!r:5}" is padded on the right.
    if (conversion == 'r')
      v = Value(repr(v));
    else if (conversion == 's')
      v = Value(str(v));
    else if (conversion == 'a')
      v = Value(ascii_repr(v));
    else if (conversion)
      return std::unexpected(fmt::format("Unknown conversion specifier {}", conversion));
    std::string expanded;
    if (nested) {
      // Runs after the field's own value was picked, which fixes the order of automatic numbers.
      // `expanded` must stay alive while `spec_text` views it.
      auto e = build(spec_text, args, depth - 1, numbering);
      if (!e) return std::unexpected(e.error());
      expanded = std::move(*e);
      spec_text = expanded;
    }
    // Texts are written straight into `out`, sparing a temporary copy; other values come back as a
    // string whose size is checked before it is added.
    if (const StrData* t = v.text()) {
      if (auto done = format_text(*t, spec_text, out); !done) return std::unexpected(done.error());
      continue;
    }
    auto r = format_field(v, spec_text);
    if (!r) return std::unexpected(r.error());
    if (auto big = too_large(out.size() + r->size())) return std::unexpected(*big);
    out += *r;
  }
  return out;
}

}  // namespace

// Numbering starts fresh for each call.
std::expected<std::string, std::string> str_format(std::string_view f, Args& args) {
  Numbering numbering;
  // Room for the texts given, which are usually copied whole.
  std::uint64_t room = f.size();
  for (const auto& v : args.positional)
    if (auto* t = v.string()) room += t->size();
  for (const auto& [k, v] : args.keyword)
    if (auto* t = v.string()) room += t->size();
  std::string out;
  // The estimate is just a reservation and is capped at the size limit; the real limit is enforced
  // while the text is built.
  out.reserve(room_for(static_cast<std::size_t>(std::min(room, kMaxSize))));
  return build(f, args, 2, numbering, std::move(out));
}

}  // namespace qm::support::tmpl
