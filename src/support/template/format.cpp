// Python's two string formatting languages: printf-style `%` and str.format.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "support/template/builtins.hpp"
#include "support/template/evaluator.hpp"
#include "support/template/pystr.hpp"

namespace qm::support::tmpl {
namespace {

struct Spec {
  std::string fill = " ";
  char align = 0;  // '<', '>', '^', '='
  char sign = '-';
  bool alt = false;
  bool zero = false;
  std::int64_t width = -1;
  bool comma = false;
  std::int64_t precision = -1;
  char type = 0;
};

std::string group_thousands(const std::string& digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::expected<std::string, std::string> format_number(const Value& v, const Spec& s) {
  const auto i = as_int(v);
  const auto d = as_number(v);
  if (!d) return std::unexpected(fmt::format("unsupported format for '{}' object", type_name(v)));
  char type = s.type;
  if (!type) type = i ? 'd' : 'r';
  std::string body;
  bool neg = false;
  if (type == 'd' || type == 'i' || type == 'u' || type == 'x' || type == 'X' || type == 'o' ||
      type == 'b' || type == 'c') {
    if (!i && !(std::fabs(*d) < 9.2e18))
      return std::unexpected(std::string("integer result out of range"));
    std::int64_t n = i ? *i : static_cast<std::int64_t>(*d);
    if (!i && (type != 'd' && type != 'i' && type != 'u'))
      return std::unexpected(std::string("an integer is required"));
    if (type == 'c') return std::string(1, static_cast<char>(n));
    neg = n < 0;
    const std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    if (type == 'x')
      body = fmt::format("{:x}", a);
    else if (type == 'X')
      body = fmt::format("{:X}", a);
    else if (type == 'o')
      body = fmt::format("{:o}", a);
    else if (type == 'b')
      body = fmt::format("{:b}", a);
    else
      body = std::to_string(a);
    if (s.comma) body = group_thousands(body);
    if (s.alt && (type == 'x' || type == 'X' || type == 'o' || type == 'b'))
      body = std::string("0") + (type == 'o' ? 'o' : type) + body;
  } else {
    const double x = *d;
    neg = std::signbit(x) && !std::isnan(x);
    const double a = std::fabs(x);
    const int prec = static_cast<int>(s.precision < 0 ? 6 : s.precision);
    if (std::isinf(a))
      body = (type == 'F' || type == 'E' || type == 'G') ? "INF" : "inf";
    else if (std::isnan(a))
      body = (type == 'F' || type == 'E' || type == 'G') ? "NAN" : "nan";
    else if (type == 'f' || type == 'F')
      body = fmt::format("{:.{}f}", a, prec);
    else if (type == 'e' || type == 'E') {
      body = fmt::format("{:.{}e}", a, prec);
      if (type == 'E')
        for (auto& c : body) c = static_cast<char>(std::toupper(c));
    } else if (type == 'g' || type == 'G') {
      body = fmt::format("{:.{}g}", a, std::max(prec, 1));
      if (type == 'G')
        for (auto& c : body) c = static_cast<char>(std::toupper(c));
    } else if (type == '%') {
      body = fmt::format("{:.{}f}%", a * 100, prec);
    } else {
      body = float_repr(a);
      if (s.precision >= 0) body = fmt::format("{:.{}g}", a, prec);
    }
    if (s.comma) {
      const auto dot = body.find_first_not_of("0123456789");
      body =
          group_thousands(body.substr(0, dot)) + (dot == std::string::npos ? "" : body.substr(dot));
    }
  }
  std::string sign = neg ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
  const auto len = static_cast<std::int64_t>(sign.size() + body.size());
  if (s.zero && s.width > len && (!s.align || s.align == '=')) {
    return sign + std::string(static_cast<std::size_t>(s.width - len), '0') + body;
  }
  if (s.align == '=' && s.width > len)
    return sign + py_pad(body, s.width - static_cast<std::int64_t>(sign.size()), '>', s.fill);
  return py_pad(sign + body, s.width, s.align ? s.align : '>', s.fill);
}

std::expected<std::string, std::string> format_value(const Value& v, const Spec& s,
                                                     bool printf_repr) {
  if (s.type == 's' || s.type == 'r' || s.type == 'a' || (!s.type && !as_number(v))) {
    std::string text = (s.type == 'r' || s.type == 'a' || printf_repr) ? repr(v) : str(v);
    if (s.precision >= 0) {
      auto cps = code_points(text);
      text.clear();
      for (std::size_t i = 0; i < cps.size() && static_cast<std::int64_t>(i) < s.precision; ++i)
        text += cps[i];
    }
    return py_pad(text, s.width, s.align ? s.align : '<', s.fill);
  }
  if (v.is_bool() && !s.type) return py_pad(str(v), s.width, s.align ? s.align : '<', s.fill);
  return format_number(v, s);
}

}  // namespace

std::expected<std::string, std::string> percent_format(std::string_view f, const Value& args) {
  std::vector<Value> values;
  const DictData* mapping = args.dict();
  // Python takes any single argument with items (a dict, a list, an undefined value) as a
  // mapping: arguments it leaves unused are no error.
  const bool has_items = mapping || args.is_undefined() || (args.list() && !args.list()->tuple);
  if (auto* l = args.list(); l && l->tuple)
    values = l->items;
  else
    values.push_back(args);
  std::size_t next = 0;
  std::string out;
  bool used_mapping = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i >= f.size()) return std::unexpected(std::string("incomplete format"));
    std::optional<Value> keyed;
    if (f[i] == '(') {
      const auto close = f.find(')', i);
      if (close == std::string_view::npos)
        return std::unexpected(std::string("incomplete format key"));
      if (args.is_undefined()) return std::unexpected(undefined_message(args));
      if (!mapping) return std::unexpected(std::string("format requires a mapping"));
      const Value* v = mapping->find(Value(std::string(f.substr(i + 1, close - i - 1))));
      if (!v) return std::unexpected(fmt::format("KeyError: '{}'", f.substr(i + 1, close - i - 1)));
      keyed = *v;
      used_mapping = true;
      i = close + 1;
    }
    Spec s;
    for (; i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos; ++i) {
      if (f[i] == '-') s.align = '<';
      if (f[i] == '+') s.sign = '+';
      if (f[i] == ' ' && s.sign != '+') s.sign = ' ';
      if (f[i] == '#') s.alt = true;
      if (f[i] == '0') s.zero = true;
    }
    auto number = [&]() -> std::expected<std::int64_t, std::string> {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next >= values.size())
          return std::unexpected(std::string("not enough arguments for format string"));
        auto n = as_int(values[next++]);
        if (!n) return std::unexpected(std::string("* wants int"));
        // The bound of a written width, on either side (a negative width aligns left).
        if (*n > 100000 || *n < -100000) return std::unexpected(std::string("width too big"));
        return *n;
      }
      std::int64_t n = -1;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        n = (n < 0 ? 0 : n) * 10 + (f[i++] - '0');
        if (n > 100000) return std::unexpected(std::string("width too big"));
      }
      return n;
    };
    auto w = number();
    if (!w) return std::unexpected(w.error());
    s.width = *w;
    if (s.width < -1) {
      s.align = '<';
      s.width = -s.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      auto p = number();
      if (!p) return std::unexpected(p.error());
      s.precision = std::max<std::int64_t>(*p, 0);
    }
    while (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'L')) ++i;
    if (i >= f.size()) return std::unexpected(std::string("incomplete format"));
    const char t = f[i];
    if (t == '%') {
      out += '%';
      continue;
    }
    if (std::string_view("sradiuoxXeEfFgGc").find(t) == std::string_view::npos)
      return std::unexpected(fmt::format("unsupported format character '{}'", t));
    Value v;
    if (keyed) {
      v = *keyed;
    } else {
      if (next >= values.size())
        return std::unexpected(std::string("not enough arguments for format string"));
      v = values[next++];
    }
    if (s.zero && s.align == '<') s.zero = false;
    s.type = t;
    if (t != 's' && t != 'r' && t != 'a' && v.is_undefined())
      return std::unexpected(undefined_message(v));
    if (t != 's' && t != 'r' && t != 'a' && !as_number(v))
      return std::unexpected(
          fmt::format("%{} format: a real number is required, not {}", t, type_name(v)));
    if (t == 's' || t == 'r' || t == 'a') s.zero = false;
    if (s.precision >= 0 && (t == 'd' || t == 'i' || t == 'u')) {
      // Precision on integers pads digits with zeros.
      Spec plain;
      plain.type = 'd';
      auto digits = format_number(v, plain);
      if (!digits) return std::unexpected(digits.error());
      std::string d = *digits;
      const bool neg = !d.empty() && d[0] == '-';
      if (neg) d.erase(0, 1);
      if (static_cast<std::int64_t>(d.size()) < s.precision)
        d.insert(0, static_cast<std::size_t>(s.precision) - d.size(), '0');
      d = (neg ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "") + d;
      d = py_pad(d, s.width, s.align ? s.align : '>', " ");
      if (auto big = too_large(out.size() + d.size())) return std::unexpected(*big);
      out += d;
      continue;
    }
    auto r = format_value(v, s, false);
    if (!r) return std::unexpected(r.error());
    if (auto big = too_large(out.size() + r->size())) return std::unexpected(*big);
    out += *r;
  }
  if (!used_mapping && !has_items && next < values.size())
    return std::unexpected(std::string("not all arguments converted during string formatting"));
  return out;
}

namespace {

std::expected<Spec, std::string> parse_spec(std::string_view f) {
  Spec s;
  std::size_t i = 0;
  auto cps = code_points(f);
  auto is_align = [](std::string_view c) { return c == "<" || c == ">" || c == "^" || c == "="; };
  std::size_t skip = 0;
  if (cps.size() >= 2 && is_align(cps[1])) {
    s.fill = cps[0];
    s.align = cps[1][0];
    skip = cps[0].size() + 1;
  } else if (!cps.empty() && is_align(cps[0])) {
    s.align = cps[0][0];
    skip = 1;
  }
  i = skip;
  if (i < f.size() && (f[i] == '+' || f[i] == '-' || f[i] == ' ')) s.sign = f[i++];
  if (i < f.size() && f[i] == '#') s.alt = true, ++i;
  if (i < f.size() && f[i] == '0') s.zero = true, ++i;
  std::int64_t w = -1;
  while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
    w = (w < 0 ? 0 : w) * 10 + (f[i++] - '0');
    if (w > 100000) return std::unexpected(std::string("too many decimal digits in format string"));
  }
  s.width = w;
  if (i < f.size() && f[i] == ',') s.comma = true, ++i;
  if (i < f.size() && f[i] == '.') {
    ++i;
    std::int64_t p = 0;
    if (i >= f.size() || !std::isdigit(static_cast<unsigned char>(f[i])))
      return std::unexpected(std::string("format specifier missing precision"));
    while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
      p = p * 10 + (f[i++] - '0');
      if (p > 100000) return std::unexpected(std::string("precision too big"));
    }
    s.precision = p;
  }
  if (i < f.size()) s.type = f[i++];
  if (i != f.size()) return std::unexpected(std::string("Invalid format specifier"));
  return s;
}

}  // namespace

std::expected<std::string, std::string> str_format(std::string_view f, Args& args) {
  std::string out;
  std::size_t auto_index = 0;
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
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    const auto close = f.find('}', i);
    if (close == std::string_view::npos)
      return std::unexpected(std::string("Single '{' encountered in format string"));
    std::string_view field = f.substr(i + 1, close - i - 1);
    i = close;
    std::string_view spec_text;
    bool repr_conv = false;
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
      spec_text = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    if (auto bang = field.find('!'); bang != std::string_view::npos) {
      repr_conv = field.substr(bang + 1) == "r";
      field = field.substr(0, bang);
    }
    std::string_view key = field.substr(0, field.find_first_of(".["));
    Value v;
    if (key.empty()) {
      if (auto_index >= args.positional.size())
        return std::unexpected(fmt::format("Replacement index {} out of range", auto_index));
      v = args.positional[auto_index++];
    } else if (std::isdigit(static_cast<unsigned char>(key[0]))) {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
      if (ec != std::errc() || end != key.data() + key.size() || n >= args.positional.size())
        return std::unexpected(fmt::format("Replacement index {} out of range", n));
      v = args.positional[n];
    } else {
      auto it = std::find_if(args.keyword.begin(), args.keyword.end(),
                             [&](const auto& kv) { return kv.first == key; });
      if (it == args.keyword.end()) return std::unexpected(fmt::format("KeyError: '{}'", key));
      v = it->second;
    }
    if (field.size() != key.size())
      return std::unexpected(std::string("attribute and index fields are not supported"));
    auto spec = parse_spec(spec_text);
    if (!spec) return std::unexpected(spec.error());
    if (repr_conv) v = Value(repr(v));
    if (v.string() && spec->type && spec->type != 's')
      return std::unexpected(
          fmt::format("Unknown format code '{}' for object of type 'str'", spec->type));
    auto r = format_value(v, *spec, false);
    if (!r) return std::unexpected(r.error());
    if (auto big = too_large(out.size() + r->size())) return std::unexpected(*big);
    out += *r;
  }
  return out;
}

}  // namespace qm::support::tmpl
