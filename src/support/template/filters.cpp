// The built-in filters (`value | name(args)`), as a table.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/template/builtins.hpp"
#include "support/template/entities.hpp"
#include "support/template/evaluator.hpp"
#include "support/template/pystr.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {
namespace {

const std::optional<Value>& arg(const std::vector<std::optional<Value>>& b, std::size_t i) {
  return b[i];
}
bool flag(const std::optional<Value>& v, bool dflt = false) {
  return v ? truthy(*v) : dflt;
}
// Python's int() of a float; what passes 64 bits is out of this engine's range.
std::expected<std::int64_t, std::string> float_to_int(double d) {
  if (std::isnan(d)) return std::unexpected(std::string("cannot convert float NaN to integer"));
  if (std::isinf(d))
    return std::unexpected(std::string("cannot convert float infinity to integer"));
  if (!(std::fabs(d) < 9223372036854775808.0))
    return std::unexpected(std::string("integer result out of range"));
  return static_cast<std::int64_t>(d);
}

std::expected<std::int64_t, std::string> int_arg(const std::optional<Value>& v, std::int64_t dflt) {
  if (!v) return dflt;
  auto i = as_int(*v);
  if (!i) {
    if (auto* d = std::get_if<double>(&v->data)) return float_to_int(*d);
    return std::unexpected(
        fmt::format("'{}' object cannot be interpreted as an integer", type_name(*v)));
  }
  return *i;
}

// An argument Python takes through __index__: an int or a bool, never a float.
std::expected<std::int64_t, std::string> index_arg(const std::optional<Value>& v,
                                                   std::int64_t dflt) {
  if (v && !as_int(*v))
    return std::unexpected(
        fmt::format("'{}' object cannot be interpreted as an integer", type_name(*v)));
  return int_arg(v, dflt);
}

// Items of an iterator (a filter's lazy result), as Python's generators are.
Value lazy(Values items) {
  return Value::sequence(std::move(items), SeqKind::kGenerator);
}

// The filters Python runs as generators fail only when their result is iterated: a failure
// once their arguments are bound is kept in the result.
Result deferred(Result r) {
  if (r) return r;
  return Value::of(make_charged<FailedIterator>(std::move(r.error())));
}

std::expected<Values, std::string> items_of(const Value& v) {
  return iterate(v);
}

// The items of a value for a filter that only reads them: a list's own, not a copy.
struct Items {
  Value list;  // a list read in place, held so that it lives while read
  Values own;  // otherwise the items that iterating the value gave
  const Values& get() const { return list.list() ? list.list()->items : own; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const Value& operator[](std::size_t i) const { return get()[i]; }
  const Value& back() const { return get().back(); }
};

std::expected<Items, std::string> view_of(const Value& v) {
  if (v.list()) return Items{v, {}};
  GET_OR_FAIL(items, iterate(v))
  return Items{Value(), std::move(*items)};
}

// Case folding for comparisons of strings when a filter is not case-sensitive.
Value fold(const Value& v, bool case_sensitive) {
  if (!case_sensitive)
    if (auto* t = v.text()) {
      // An ASCII text without capitals folds to itself: no copy.
      const std::string& s = t->bytes();
      if (t->ascii() &&
          std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return v;
      return Value(to_lower(s));
    }
  return v;
}

// An attribute path such as "a.b" or "0.name": parts of digits index, others look up.
std::expected<Value, std::string> attr_path(Evaluator& ev, const Value& item,
                                            const Value& attribute) {
  if (!attribute.string()) {
    auto r = ev.getitem(item, attribute);
    return r;
  }
  Value v = item;
  std::string_view path = *attribute.string();
  for (;;) {
    const auto dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    std::int64_t index = 0;
    const bool digits =
        !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit) &&
        std::from_chars(part.data(), part.data() + part.size(), index).ec == std::errc();
    // A dict's item is found by the part's text, with no value made for it; a path of one
    // name is its own key.
    if (!digits)
      if (auto* d = v.dict())
        if (auto* found = d->find(part)) {
          v = *found;
          if (dot == std::string_view::npos) break;
          path.remove_prefix(dot + 1);
          continue;
        }
    const Value key = digits ? Value(index)
                      : dot == std::string_view::npos && part.size() == attribute.string()->size()
                          ? attribute
                          : Value(part);
    auto r = ev.getitem(v, key);
    if (!r) return r;
    v = std::move(*r);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return v;
}

std::expected<Value, std::string> attr_or_default(Evaluator& ev, const Value& item,
                                                  const std::optional<Value>& attribute,
                                                  const std::optional<Value>& dflt) {
  if (!attribute || attribute->is_none()) return item;
  auto v = attr_path(ev, item, *attribute);
  if (v && v->is_undefined() && dflt) return *dflt;
  return v;
}

Result f_abs(Evaluator&, const Value& v, Args& args) {
  ARGS("abs")
  if (auto i = as_int(v)) {
    if (*i == std::numeric_limits<std::int64_t>::min())
      return std::unexpected(std::string("integer result out of range"));
    return Value(*i < 0 ? -*i : *i);
  }
  if (auto* d = std::get_if<double>(&v.data)) return Value(std::fabs(*d));
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  return std::unexpected(fmt::format("bad operand type for abs(): '{}'", type_name(v)));
}

Result f_attr(Evaluator& ev, const Value& v, Args& args) {
  ARGS("attr", "name")
  if (!arg(*bound, 0)) return std::unexpected(std::string("missing argument 'name'"));
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  // Only the value's own attributes: unlike `.name`, never an item of a dict.
  const std::string name = str(*arg(*bound, 0));
  if (v.object() || !v.dict()) return ev.getattr(v, name);
  if (auto m = find_method(v, name)) return *m;
  return Value::undefined(fmt::format("'dict object' has no attribute '{}'", name));
}

// A batch is given out when its size equals `linecount`, checked before each item is added,
// as Python does: a count that is never reached (0 at most once, negative, not a number)
// leaves one batch.
Result batch(const Value& v, const Value& linecount, const std::optional<Value>& fill) {
  GET_OR_FAIL(items, view_of(v))
  Values out, cur;
  auto size = [&] { return Value(static_cast<std::int64_t>(cur.size())); };
  // A batch takes its room at once when its size is a count.
  const auto per = as_int(linecount);
  const std::size_t room = per && *per > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 static_cast<std::uint64_t>(*per), items->size()))
                                           : 0;
  if (room) out.reserve(items->size() / room + 1);
  for (auto& item : *items) {
    if (equal(size(), linecount)) out.push_back(Value::list(std::move(cur))), cur = {};
    if (cur.empty()) cur.reserve(room);
    cur.push_back(item);
  }
  if (!cur.empty()) {
    if (fill && !fill->is_none()) {
      GET_OR_FAIL(c, compare(size(), linecount))
      if (*c < 0) {
        auto n = as_int(linecount);
        if (!n)
          return std::unexpected(
              fmt::format("can't multiply sequence by non-int of type '{}'", type_name(linecount)));
        const auto missing = static_cast<std::uint64_t>(*n) - cur.size();
        if (auto big = list_too_large(missing)) return std::unexpected(*big);
        cur.insert(cur.end(), missing, *fill);
      }
    }
    out.push_back(Value::list(std::move(cur)));
  }
  return lazy(std::move(out));
}

Result f_batch(Evaluator&, const Value& v, Args& args) {
  ARGS("batch", "linecount", "fill_with")
  if (!arg(*bound, 0))
    return std::unexpected(std::string("batch() missing 1 required positional argument"));
  return deferred(batch(v, *arg(*bound, 0), arg(*bound, 1)));
}

Result f_capitalize(Evaluator&, const Value& v, Args& args) {
  ARGS("capitalize")
  return Value(py_capitalize(str(v)));
}

Result f_center(Evaluator&, const Value& v, Args& args) {
  ARGS("center", "width")
  GET_OR_FAIL(w, index_arg(arg(*bound, 0), 80))
  const std::string s = str(v);
  if (auto big = pad_too_large(s, *w, " ")) return std::unexpected(*big);
  return Value(py_pad(s, *w, '^', " "));
}

Result f_default(Evaluator&, const Value& v, Args& args) {
  ARGS("default", "default_value", "boolean")
  const Value dflt = arg(*bound, 0) ? *arg(*bound, 0) : Value("");
  if (v.is_undefined() || (flag(arg(*bound, 1)) && !truthy(v))) return dflt;
  return v;
}

Result f_dictsort(Evaluator&, const Value& v, Args& args) {
  ARGS("dictsort", "case_sensitive", "by", "reverse")
  auto* d = v.dict();
  if (!d) return std::unexpected(std::string("dictsort requires a mapping"));
  const bool cs = flag(arg(*bound, 0));
  std::string by = arg(*bound, 1) ? str(*arg(*bound, 1)) : "key";
  if (by != "key" && by != "value")
    return std::unexpected(std::string("You can only sort by either \"key\" or \"value\""));
  GET_OR_FAIL(reverse, reverse_arg(arg(*bound, 2)))
  // The order first, then the pairs in it: the pairs are made once, not made and moved.
  const Pairs& pairs = d->items();
  Values keys;
  keys.reserve(pairs.size());
  for (const auto& [k, val] : pairs) keys.push_back(fold(by == "key" ? k : val, cs));
  GET_OR_FAIL(order, sort_order(keys, *reverse))
  keys = Values();
  Values items;
  items.reserve(pairs.size());
  for (auto i : *order) items.push_back(Value::list({pairs[i].first, pairs[i].second}, true));
  return Value::list(std::move(items));
}

// The size of `s` escaped: a text of markup grows up to five times.
std::uint64_t escaped_size(std::string_view s) {
  std::uint64_t size = 0;
  for (char c : s) size += c == '&' || c == '<' || c == '>' ? 4 : c == '"' || c == '\'' ? 5 : 1;
  return size;
}

// A value's text: a string's own, or `held` made from the value.
std::string_view text_of(const Value& v, std::string& held) {
  if (auto* s = v.string()) return *s;
  held = str(v);
  return held;
}

// Appends `s` escaped to `out`.
void html_escape_to(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(escaped_size(s));
  html_escape_to(out, s);
  return out;
}

// Python's random.choice: an item of anything with a length and indexes; nothing from an
// empty one.
// pprint's form of a value that fits on its line: repr with every dict's items sorted by
// key; keys that cannot be ordered go by their type's name.
std::expected<void, std::string> sorted_repr(std::string& out, const Value& v, int depth) {
  if (depth > 200) return std::unexpected(std::string("maximum recursion depth exceeded"));
  if (auto big = too_large(out.size())) return std::unexpected(*big);
  auto* l = v.list();
  if (l && l->kind.empty() && l->fields.empty()) {
    out += l->tuple ? "(" : "[";
    for (std::size_t i = 0; i < l->items.size(); ++i) {
      if (i) out += ", ";
      GET_OR_FAIL(ok, sorted_repr(out, l->items[i], depth + 1))
    }
    out += !l->tuple ? "]" : l->items.size() == 1 ? ",)" : ")";
  } else if (auto* d = v.dict()) {
    std::vector<const std::pair<Value, Value>*> items;
    for (const auto& kv : d->items()) items.push_back(&kv);
    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) {
      if (auto c = compare(a->first, b->first)) return *c < 0;
      return type_name(a->first) < type_name(b->first);
    });
    out += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      GET_OR_FAIL(k, sorted_repr(out, items[i]->first, depth + 1))
      out += ": ";
      GET_OR_FAIL(x, sorted_repr(out, items[i]->second, depth + 1))
    }
    out += '}';
  } else {
    out += repr(v);
  }
  return {};
}

Result f_pprint(Evaluator&, const Value& v, Args& args) {
  ARGS("pprint")
  std::string out;
  GET_OR_FAIL(ok, sorted_repr(out, v, 0))
  if (auto big = too_large(out.size())) return std::unexpected(*big);
  return Value(std::move(out));
}

Result f_random(Evaluator&, const Value& v, Args& args) {
  ARGS("random")
  const Value none = Value::undefined("No random item, sequence was empty.");
  if (v.is_undefined()) return none;
  if (auto* s = v.string()) {
    const auto cps = code_points(*s);
    if (cps.empty()) return none;
    return Value(std::string(cps[random_below(cps.size())]));
  }
  if (auto* l = v.list(); l && !l->iterator()) {
    if (l->items.empty()) return none;
    if (l->view())
      return std::unexpected(fmt::format("'{}' object is not subscriptable", type_name(v)));
    return l->items[random_below(l->items.size())];
  }
  if (auto* d = v.dict()) {
    if (d->empty()) return none;
    const Value key(static_cast<std::int64_t>(random_below(d->size())));
    if (const Value* x = d->find(key)) return *x;
    return std::unexpected(repr(key));
  }
  return std::unexpected(fmt::format("object of type '{}' has no len()", type_name(v)));
}

Result f_escape(Evaluator&, const Value& v, Args& args) {
  ARGS("escape")
  const std::string text = str(v);
  if (auto big = too_large(escaped_size(text))) return std::unexpected(*big);
  return Value(html_escape(text));
}

// A size in bytes with a decimal (kB, MB, …) or binary (KiB, MiB, …) unit.
Result f_filesizeformat(Evaluator&, const Value& v, Args& args) {
  ARGS("filesizeformat", "binary")
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  double bytes = 0;
  if (auto n = as_number(v)) {
    bytes = *n;
  } else if (auto* s = v.string()) {
    auto d = parse_float(*s);
    if (!d) return std::unexpected(fmt::format("could not convert string to float: {}", repr(v)));
    bytes = *d;
  } else {
    return std::unexpected(
        fmt::format("float() argument must be a string or a real number, not '{}'", type_name(v)));
  }
  const bool binary = flag(arg(*bound, 0));
  const int base = binary ? 1024 : 1000;
  static constexpr std::string_view kDecimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static constexpr std::string_view kBinary[] = {"KiB", "MiB", "GiB", "TiB",
                                                 "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  if (bytes < base) {
    GET_OR_FAIL(i, float_to_int(bytes))
    return Value(fmt::format("{} Bytes", *i));
  }
  // The unit is an exact integer, and Python compares a float with it exactly.
  __int128 unit = base;
  for (std::size_t i = 0; i < 8; ++i) {
    unit *= base;
    const auto u = static_cast<double>(unit);
    const bool less = bytes < u || (bytes == u && static_cast<__int128>(bytes) < unit);
    if (less || i == 7)
      return Value(fmt::format("{:.1f} {}", base * bytes / u, binary ? kBinary[i] : kDecimal[i]));
  }
  return Value("");
}

Result f_first(Evaluator&, const Value& v, Args& args) {
  ARGS("first")
  if (auto* s = v.string()) {
    if (s->empty()) return Value::undefined("No first item, sequence was empty.");
    std::size_t end = 0;
    decode_utf8(*s, end);
    return Value(s->substr(0, end));
  }
  GET_OR_FAIL(items, view_of(v))
  if (items->empty()) return Value::undefined("No first item, sequence was empty.");
  return (*items)[0];
}

Result f_last(Evaluator&, const Value& v, Args& args) {
  ARGS("last")
  if (auto* l = v.list(); l && l->iterator())
    return std::unexpected(fmt::format("'{}' object is not reversible", type_name(v)));
  if (auto* s = v.string()) {
    if (s->empty()) return Value::undefined("No last item, sequence was empty.");
    std::size_t start = s->size() - 1;
    while (start > 0 && (static_cast<unsigned char>((*s)[start]) & 0xC0) == 0x80) --start;
    return Value(s->substr(start));
  }
  GET_OR_FAIL(items, view_of(v))
  if (items->empty()) return Value::undefined("No last item, sequence was empty.");
  return items->back();
}

Result f_float(Evaluator&, const Value& v, Args& args) {
  ARGS("float", "default")
  const Value dflt = arg(*bound, 0) ? *arg(*bound, 0) : Value(0.0);
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (auto n = as_number(v)) return Value(*n);
  if (auto* s = v.string()) {
    if (auto d = parse_float(*s)) return Value(*d);
  }
  return dflt;
}

Result f_int(Evaluator&, const Value& v, Args& args) {
  ARGS("int", "default", "base")
  const Value dflt = arg(*bound, 0) ? *arg(*bound, 0) : Value(std::int64_t{0});
  // jinja2 reads text with any base Python refuses as a float, or gives the default.
  const auto& base_arg = arg(*bound, 1);
  const std::optional<std::int64_t> base = base_arg ? as_int(*base_arg) : std::int64_t{10};
  const bool valid_base = base && (*base == 0 || (*base >= 2 && *base <= 36));
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (auto i = as_int(v)) return Value(*i);
  // A float, or text that reads as one, is cut to an integer; NaN gives the default.
  auto from_float = [&](double d) -> Result {
    if (std::isnan(d)) return dflt;
    GET_OR_FAIL(i, float_to_int(d))
    return Value(*i);
  };
  if (auto* d = std::get_if<double>(&v.data)) return from_float(*d);
  if (auto* s = v.string()) {
    bool too_big = false;
    if (valid_base) {
      if (auto i = parse_int(*s, static_cast<int>(*base), &too_big)) return Value(*i);
      if (too_big) return std::unexpected(std::string("integer result out of range"));
    }
    if (auto d = parse_float(*s)) return from_float(*d);
  }
  return dflt;
}

Result f_format(Evaluator&, const Value& v, Args& args) {
  if (!args.positional.empty() && !args.keyword.empty())
    return std::unexpected(
        std::string("can't handle positional and keyword arguments at the same time"));
  Value params;
  if (!args.keyword.empty()) {
    DictData d;
    for (auto& [k, x] : args.keyword) d.put(Value(k), x);
    params = Value::dict(std::move(d));
  } else {
    params = Value::list(args.positional, true);
  }
  auto r = percent_format(str(v), params);
  if (!r) return std::unexpected(r.error());
  return Value(std::move(*r));
}

Result f_groupby(Evaluator& ev, const Value& v, Args& args) {
  ARGS("groupby", "attribute", "default", "case_sensitive")
  if (!arg(*bound, 0)) return std::unexpected(std::string("missing argument 'attribute'"));
  const bool cs = flag(arg(*bound, 2));
  GET_OR_FAIL(items, view_of(v))
  Values keys;
  keys.reserve(items->size());
  for (const auto& item : *items) {
    GET_OR_FAIL(k, attr_or_default(ev, item, arg(*bound, 0), arg(*bound, 1)))
    keys.push_back(fold(*k, cs));
  }
  GET_OR_FAIL(order, sort_order(keys, false))
  Values out;
  for (std::size_t i = 0; i < order->size();) {
    const Value& first = (*items)[(*order)[i]];
    const Value& key = keys[(*order)[i]];
    std::size_t j = i;
    Values group;
    while (j < order->size() && equal(keys[(*order)[j]], key))
      group.push_back((*items)[(*order)[j++]]);
    GET_OR_FAIL(grouper, attr_or_default(ev, first, arg(*bound, 0), arg(*bound, 1)))
    auto g = Value::list({*grouper, Value::list(std::move(group))}, true);
    std::get<ListPtr>(g.data)->fields = FieldNames::group();
    out.push_back(std::move(g));
    i = j;
  }
  return Value::list(std::move(out));
}

Result f_indent(Evaluator&, const Value& v, Args& args) {
  ARGS("indent", "width", "first", "blank")
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (!v.string())
    return std::unexpected(
        fmt::format("unsupported operand type(s) for +=: '{}' and 'str'", type_name(v)));
  std::string pad = "    ";
  if (auto& w = arg(*bound, 0)) {
    if (auto* s = w->string()) {
      pad = *s;
    } else {
      // Python repeats a space by the width, which takes no float.
      if (!as_int(*w))
        return std::unexpected(
            fmt::format("can't multiply sequence by non-int of type '{}'", type_name(*w)));
      GET_OR_FAIL(n, int_arg(w, 4))
      if (auto big = too_large(static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0))))
        return std::unexpected(*big);
      pad = std::string(static_cast<std::size_t>(std::max<std::int64_t>(*n, 0)), ' ');
    }
  }
  const bool first = flag(arg(*bound, 1)), blank = flag(arg(*bound, 2));
  const std::string& text = *v.string();
  // jinja2 splits the text with a line feed added: an empty text, or one that ends in a line
  // break other than a lone carriage return, has an empty last line.
  bool empty_last = text.empty();
  if (!text.empty() && text.back() != '\r') {
    std::size_t start = text.size() - 1, next = 0;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    empty_last = line_break_end(text, start, next) != 0;
  }
  // Each line of the text, then the empty one; the first pass only counts the result's size.
  auto lines = [&](auto&& line) {
    std::size_t i = 0;
    each_line(text, false, [&](std::string_view l) {
      line(i++, l);
      return true;
    });
    if (empty_last) line(i, std::string_view());
  };
  auto indented = [&](std::size_t i, std::string_view l) {
    // The first line is indented as it stands, blank or not.
    return i == 0 ? first : blank || !l.empty();
  };
  std::uint64_t size = 0;
  lines([&](std::size_t i, std::string_view l) {
    size += (i ? 1 : 0) + (indented(i, l) ? pad.size() : 0) + l.size();
  });
  if (auto big = too_large(size)) return std::unexpected(*big);
  std::string out;
  out.reserve(size);
  lines([&](std::size_t i, std::string_view l) {
    if (i) out += '\n';
    if (indented(i, l)) out += pad;
    out += l;
  });
  return Value(std::move(out));
}

// Copies `piece` to `at` and gives where it ends: short pieces (a separator, a character)
// byte by byte, where a library call a piece would cost more than the copy.
char* put(char* at, std::string_view piece) {
  if (piece.size() > 16) {
    std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
  }
  for (char c : piece) *at++ = c;
  return at;
}

Result f_join(Evaluator& ev, const Value& v, Args& args) {
  ARGS("join", "d", "attribute")
  const std::string sep = arg(*bound, 0) ? str(*arg(*bound, 0)) : "";
  std::string out;
  if (auto* s = v.string(); s && !arg(*bound, 1)) {
    // A string's characters, without a value made for each, into a result measured first.
    const StrData& t = *v.text();
    const std::uint64_t seps = t.length() ? t.length() - 1 : 0;
    if (auto big = too_large(seps, sep.size())) return std::unexpected(*big);
    if (auto big = too_large(seps * sep.size() + s->size())) return std::unexpected(*big);
    if (sep.empty()) return v;
    if (t.ascii()) {
      // A byte a character: written in place, each piece copied where it goes, and the
      // length and kind follow from the parts'.
      const std::size_t size = static_cast<std::size_t>(seps * sep.size() + s->size());
      out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        char* at = p;
        for (std::size_t pos = 0; pos < s->size(); ++pos) {
          if (pos) at = put(at, sep);
          *at++ = (*s)[pos];
        }
        return size;
      });
      const auto [sep_length, sep_ascii] = measure_text(sep);
      return Value::measured(std::move(out),
                             static_cast<std::size_t>(seps * sep_length) + s->size(), sep_ascii);
    }
    // The same, counting the pieces as they are cut (a text of broken UTF-8 is cut as
    // decoding it goes, which its measured length need not match).
    std::size_t pieces = 0;
    for (std::size_t pos = 0; pos < s->size(); ++pieces) decode_utf8(*s, pos);
    if (auto big = too_large(pieces - 1, sep.size())) return std::unexpected(*big);
    const std::size_t size = (pieces - 1) * sep.size() + s->size();
    if (auto big = too_large(size)) return std::unexpected(*big);
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      char* at = p;
      for (std::size_t pos = 0, next = 0; pos < s->size(); pos = next) {
        decode_utf8(*s, next);
        if (pos) at = put(at, sep);
        at = put(at, std::string_view(*s).substr(pos, next - pos));
      }
      return size;
    });
    return Value(std::move(out));
  }
  GET_OR_FAIL(items, view_of(v))
  const auto& attribute = arg(*bound, 1);
  // Texts alone are copied where they go, into room measured first.
  if ((!attribute || attribute->is_none()) &&
      std::all_of(items->begin(), items->end(), [](const Value& x) { return x.string(); })) {
    std::uint64_t size = items->empty() ? 0 : (items->size() - 1) * sep.size();
    for (const auto& x : *items) size += x.string()->size();
    if (auto big = too_large(size)) return std::unexpected(*big);
    out.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* p, std::size_t) {
      char* at = p;
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (i) at = put(at, sep);
        at = put(at, *(*items)[i].string());
      }
      return static_cast<std::size_t>(size);
    });
    return Value(std::move(out));
  }
  for (std::size_t i = 0; i < items->size(); ++i) {
    GET_OR_FAIL(x, attr_or_default(ev, (*items)[i], attribute, std::nullopt))
    const std::string made = x->string() ? std::string() : str(*x);
    const std::string& part = x->string() ? *x->string() : made;
    if (auto big = too_large(out.size() + sep.size() + part.size())) return std::unexpected(*big);
    if (i) out += sep;
    out += part;
  }
  return Value(std::move(out));
}

Result f_length(Evaluator&, const Value& v, Args& args) {
  ARGS("length")
  if (auto* t = v.text()) return Value(static_cast<std::int64_t>(t->length()));
  if (auto* l = v.list(); l && !l->iterator())
    return Value(static_cast<std::int64_t>(l->items.size()));
  if (auto* d = v.dict()) return Value(static_cast<std::int64_t>(d->size()));
  if (v.is_undefined()) return Value(std::int64_t{0});
  return std::unexpected(fmt::format("object of type '{}' has no len()", type_name(v)));
}

Result f_list(Evaluator&, const Value& v, Args& args) {
  ARGS("list")
  GET_OR_FAIL(items, items_of(v))
  return Value::list(std::move(*items));
}

Result f_lower(Evaluator&, const Value& v, Args& args) {
  ARGS("lower")
  if (auto* t = v.text()) return change_case(*t, false);
  return Value(to_lower(str(v)));
}
Result f_upper(Evaluator&, const Value& v, Args& args) {
  ARGS("upper")
  if (auto* t = v.text()) return change_case(*t, true);
  return Value(to_upper(str(v)));
}

// map, select and the like give nothing for a false value, whatever their arguments.
Result map(Evaluator& ev, const Value& v, Args& args) {
  if (!truthy(v)) return lazy({});
  GET_OR_FAIL(items, view_of(v))
  Values out;
  if (args.positional.empty()) {
    std::optional<Value> attribute, dflt;
    for (auto& [k, x] : args.keyword) {
      if (k == "attribute")
        attribute = x;
      else if (k == "default")
        dflt = x;
      else
        return std::unexpected(fmt::format("Unexpected keyword argument '{}'", k));
    }
    if (!attribute) return std::unexpected(std::string("map requires a filter argument"));
    for (const auto& item : *items) {
      GET_OR_FAIL(x, attr_or_default(ev, item, attribute, dflt))
      out.push_back(std::move(*x));
    }
    return lazy(std::move(out));
  }
  const std::string name = str(args.positional[0]);
  Args rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.keyword = args.keyword;
  const FilterFn f = find_filter(name);
  if (!f) return std::unexpected(fmt::format("No filter named '{}'.", name));
  out.reserve(items->size());
  for (const auto& item : *items) {
    Args a = rest;
    GET_OR_FAIL(x, within_limit(f(ev, item, a)))
    out.push_back(std::move(*x));
  }
  return lazy(std::move(out));
}
Result f_map(Evaluator& ev, const Value& v, Args& args) {
  return deferred(map(ev, v, args));
}

Result min_max(Evaluator& ev, const Value& v, Args& args, bool want_max) {
  ARGS(want_max ? "max" : "min", "case_sensitive", "attribute")
  GET_OR_FAIL(items, view_of(v))
  if (items->empty()) return Value::undefined("No aggregated item, sequence was empty.");
  const bool cs = flag(arg(*bound, 0));
  std::optional<std::size_t> best;
  Value best_key;
  for (std::size_t i = 0; i < items->size(); ++i) {
    GET_OR_FAIL(k, attr_or_default(ev, (*items)[i], arg(*bound, 1), std::nullopt))
    Value key = fold(*k, cs);
    if (best) {
      auto c = compare(key, best_key);
      if (!c) return std::unexpected(c.error());
      if (want_max ? *c <= 0 : *c >= 0) continue;
    }
    best = i;
    best_key = std::move(key);
  }
  return (*items)[*best];
}
Result f_max(Evaluator& ev, const Value& v, Args& args) {
  return min_max(ev, v, args, true);
}
Result f_min(Evaluator& ev, const Value& v, Args& args) {
  return min_max(ev, v, args, false);
}

Result f_replace(Evaluator&, const Value& v, Args& args) {
  ARGS("replace", "old", "new", "count")
  if (!arg(*bound, 0) || !arg(*bound, 1))
    return std::unexpected(std::string("replace() missing required arguments"));
  // jinja2 takes none for every occurrence.
  const auto& given = arg(*bound, 2);
  GET_OR_FAIL(count, index_arg(given && !given->is_none() ? given : std::nullopt, -1))
  const std::string text = str(v), old = str(*arg(*bound, 0)), repl = str(*arg(*bound, 1));
  const std::int64_t n = *count;
  if (auto big = replace_too_large(text, old, repl, n)) return std::unexpected(*big);
  return Value(py_replace(text, old, repl, n));
}

// select/reject and their attribute forms.
Result select_common(Evaluator& ev, const Value& v, Args& args, bool with_attr, bool keep) {
  if (!truthy(v)) return lazy({});
  GET_OR_FAIL(items, view_of(v))
  std::size_t at = 0;
  std::optional<Value> attribute;
  if (with_attr) {
    if (args.positional.empty())
      return std::unexpected(std::string("Missing parameter for attribute name"));
    attribute = args.positional[at++];
  }
  std::optional<std::string> test;
  if (at < args.positional.size()) test = str(args.positional[at++]);
  Args rest;
  rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(at),
                         args.positional.end());
  rest.keyword = args.keyword;
  if (test && !find_test(*test)) return std::unexpected(fmt::format("No test named '{}'.", *test));
  Values out;
  for (const auto& item : *items) {
    Value x = item;
    if (attribute) {
      GET_OR_FAIL(a, attr_path(ev, item, *attribute))
      x = std::move(*a);
    }
    bool pass = false;
    if (test) {
      Args a = rest;
      GET_OR_FAIL(r, ev.apply_test(*test, x, a))
      pass = *r;
    } else {
      pass = truthy(x);
    }
    if (pass == keep) out.push_back(item);
  }
  return lazy(std::move(out));
}
Result f_select(Evaluator& ev, const Value& v, Args& a) {
  return deferred(select_common(ev, v, a, false, true));
}
Result f_reject(Evaluator& ev, const Value& v, Args& a) {
  return deferred(select_common(ev, v, a, false, false));
}
Result f_selectattr(Evaluator& ev, const Value& v, Args& a) {
  return deferred(select_common(ev, v, a, true, true));
}
Result f_rejectattr(Evaluator& ev, const Value& v, Args& a) {
  return deferred(select_common(ev, v, a, true, false));
}

Result f_reverse(Evaluator&, const Value& v, Args& args) {
  ARGS("reverse")
  if (auto* s = v.string()) {
    std::string out(s->rbegin(), s->rend());
    if (v.text()->ascii()) {
      const std::size_t n = out.size();
      return Value::measured(std::move(out), n, true);
    }
    // Each code point's bytes back in their order.
    for (std::size_t b = 0; b < out.size();) {
      std::size_t e = b + 1;
      while (e < out.size() && (static_cast<unsigned char>(out[e - 1]) & 0xC0) == 0x80) ++e;
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(b),
                   out.begin() + static_cast<std::ptrdiff_t>(e));
      b = e;
    }
    return Value(std::move(out));
  }
  auto* l = v.list();
  if (!v.dict() && !l && !v.is_undefined())
    return std::unexpected(std::string("argument must be iterable"));
  GET_OR_FAIL(items, items_of(v))
  std::reverse(items->begin(), items->end());
  // An iterator cannot be reversed as it stands, so it is read into a list first.
  if (l && l->iterator()) return Value::list(std::move(*items));
  return Value::sequence(std::move(*items),
                         v.dict() ? SeqKind::kDictReverse : SeqKind::kListReverse);
}

// Python's round(x, n): the exact decimal value decides, halves go to the even neighbour.
std::expected<double, std::string> round_half_even(double x, std::int64_t digits) {
  if (!std::isfinite(x) || digits > 323) return x;  // nothing left to round
  // Past any float's scale everything rounds to zero, as Python's round gives it.
  if (digits < -308) return 0.0 * x;
  if (digits >= 0) {
    const auto text = fmt::format("{:.{}f}", x, static_cast<int>(digits));
    return std::strtod(text.c_str(), nullptr);
  }
  // The whole part's exact digits, rounded at the digit asked for.
  const double whole = std::floor(std::fabs(x));
  const bool fraction = whole != std::fabs(x);
  const auto k = static_cast<std::size_t>(-digits);
  std::string d = fmt::format("{:.0f}", whole);
  if (d.size() <= k) d.insert(0, k + 1 - d.size(), '0');
  std::string head = d.substr(0, d.size() - k);
  const std::string_view tail = std::string_view(d).substr(d.size() - k);
  bool up = tail[0] > '5';
  if (tail[0] == '5') {
    const bool above = fraction || tail.find_first_not_of('0', 1) != std::string_view::npos;
    up = above || (head.back() - '0') % 2 == 1;
  }
  if (up) {
    std::size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i == 0)
      head.insert(0, 1, '1');
    else
      ++head[i - 1];
  }
  const double r = std::strtod(fmt::format("{}e{}", head, k).c_str(), nullptr);
  if (std::isinf(r)) return std::unexpected(std::string("rounded value too large to represent"));
  return std::copysign(r, x);
}

// jinja2's ceil and floor: math.ceil(x * 10 ** p) / 10 ** p with Python's numbers. With a
// whole p >= 0 the power is an exact integer: an integer x comes back as itself, and the
// quotient is the exact one, rounded once.
Result round_toward(const Value& v, const Value& precision, bool up) {
  auto x = as_number(v);
  if (!x) return std::unexpected(fmt::format("must be real number, not {}", type_name(v)));
  const auto p = as_int(precision);
  const auto* pf = std::get_if<double>(&precision.data);
  if (!p && !pf)
    return std::unexpected(fmt::format(
        "unsupported operand type(s) for ** or pow(): 'int' and '{}'", type_name(precision)));
  if (p && *p >= 0) {
    if (auto i = as_int(v)) return Value(static_cast<double>(*i));
    if (*p > 308) return std::unexpected(std::string("int too large to convert to float"));
    const double scale = std::strtod(fmt::format("1e{}", *p).c_str(), nullptr);
    const double scaled = *x * scale;
    if (std::isnan(scaled))
      return std::unexpected(std::string("cannot convert float NaN to integer"));
    if (std::isinf(scaled))
      return std::unexpected(std::string("cannot convert float infinity to integer"));
    const double n = up ? std::ceil(scaled) : std::floor(scaled);
    if (n == 0) return Value(0.0);
    return Value(std::strtod(fmt::format("{:.0f}e-{}", n, *p).c_str(), nullptr));
  }
  const double scale = std::pow(10.0, p ? static_cast<double>(*p) : *pf);
  if (std::isinf(scale)) return std::unexpected(std::string("Numerical result out of range"));
  const double scaled = *x * scale;
  if (std::isnan(scaled))
    return std::unexpected(std::string("cannot convert float NaN to integer"));
  if (std::isinf(scaled))
    return std::unexpected(std::string("cannot convert float infinity to integer"));
  if (scale == 0) return std::unexpected(std::string("float division by zero"));
  // math.ceil and math.floor give integers, so a zero has no sign.
  const double n = (up ? std::ceil(scaled) : std::floor(scaled)) + 0.0;
  return Value(n / scale);
}

Result f_round(Evaluator&, const Value& v, Args& args) {
  ARGS("round", "precision", "method")
  const std::string method = arg(*bound, 1) ? str(*arg(*bound, 1)) : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    return std::unexpected(std::string("method must be common, ceil or floor"));
  const Value precision = arg(*bound, 0) ? *arg(*bound, 0) : Value(std::int64_t{0});
  if (method != "common") return round_toward(v, precision, method == "ceil");
  auto x = as_number(v);
  if (!x)
    return std::unexpected(fmt::format("type {} doesn't define __round__ method", type_name(v)));
  // Python's round(x, None) is round(x): an integer.
  if (precision.is_none()) {
    if (auto i = as_int(v)) return Value(*i);
    GET_OR_FAIL(i, float_to_int(std::nearbyint(*x)))
    return Value(*i);
  }
  if (!as_int(precision))
    return std::unexpected(
        fmt::format("'{}' object cannot be interpreted as an integer", type_name(precision)));
  const std::int64_t p = *as_int(precision);
  if (auto i = as_int(v)) {
    // An integer is rounded exactly, to the even neighbour at a half.
    if (p >= 0) return Value(*i);
    if (p < -19) return Value(std::int64_t{0});
    __int128 scale = 1;
    for (std::int64_t k = 0; k < -p; ++k) scale *= 10;
    const __int128 n = *i;
    __int128 q = n / scale, r = n % scale;
    if (r < 0) r += scale, --q;
    if (2 * r > scale || (2 * r == scale && (q & 1))) ++q;
    const __int128 out = q * scale;
    if (out > INT64_MAX || out < INT64_MIN)
      return std::unexpected(std::string("integer result out of range"));
    return Value(static_cast<std::int64_t>(out));
  }
  GET_OR_FAIL(r, round_half_even(*x, p))
  return Value(*r);
}

Result f_safe(Evaluator&, const Value& v, Args& args) {
  ARGS("safe")
  return Value(str(v));
}

Result slice(const Value& v, const Value& slices, const std::optional<Value>& fill) {
  GET_OR_FAIL(items, view_of(v))
  auto n = as_int(slices);
  if (!n)
    return std::unexpected(
        fmt::format("'{}' object cannot be interpreted as an integer", type_name(slices)));
  if (*n == 0) return std::unexpected(std::string("integer division or modulo by zero"));
  if (*n < 0) return lazy({});
  // Each part is a list of its own: its slot, its record and its items' block.
  if (auto big = list_too_large(static_cast<std::uint64_t>(*n), 8)) return std::unexpected(*big);
  const auto len = static_cast<std::int64_t>(items->size());
  const std::int64_t per = len / *n, extra = len % *n;
  std::int64_t offset = 0;
  Values out;
  for (std::int64_t i = 0; i < *n; ++i) {
    const std::int64_t start = offset + i * per;
    if (i < extra) ++offset;
    const std::int64_t end = offset + (i + 1) * per;
    Values part(items->begin() + start, items->begin() + end);
    if (fill && !fill->is_none() && i >= extra) part.push_back(*fill);
    out.push_back(Value::list(std::move(part)));
  }
  return lazy(std::move(out));
}

Result f_slice(Evaluator&, const Value& v, Args& args) {
  ARGS("slice", "slices", "fill_with")
  if (!arg(*bound, 0))
    return std::unexpected(std::string("slice() missing 1 required positional argument"));
  return deferred(slice(v, *arg(*bound, 0), arg(*bound, 1)));
}

Result f_sort(Evaluator& ev, const Value& v, Args& args) {
  ARGS("sort", "reverse", "case_sensitive", "attribute")
  GET_OR_FAIL(items, view_of(v))
  GET_OR_FAIL(reverse, reverse_arg(arg(*bound, 0)))
  const bool cs = flag(arg(*bound, 1));
  Values keys;
  std::vector<std::string> attrs;
  if (auto& a = arg(*bound, 2); a && a->string()) {
    for (const auto& part : py_split(*a->string(), std::string(","), -1, false))
      attrs.emplace_back(py_strip(part, std::nullopt, true, true));
  }
  // Every key is a list, as jinja2 makes it: lists compare items for equality before order,
  // so equal keys never need an order (undefined attributes, dicts). One key that holds no
  // container compares the same without its list, which is then not made.
  keys.reserve(items->size());
  bool flat = attrs.size() <= 1;
  for (const auto& item : *items) {
    if (attrs.size() > 1) {
      Values ks;
      for (const auto& a : attrs) {
        GET_OR_FAIL(k, attr_path(ev, item, Value(a)))
        ks.push_back(fold(*k, cs));
      }
      keys.push_back(Value::list(std::move(ks)));
    } else {
      GET_OR_FAIL(k, attr_or_default(ev, item, arg(*bound, 2), std::nullopt))
      keys.push_back(fold(*k, cs));
      flat = flat && !k->list() && !k->dict() && !k->object();
    }
  }
  if (!flat && attrs.size() <= 1)
    for (auto& k : keys) k = Value::list({std::move(k)});
  GET_OR_FAIL(order, sort_order(keys, *reverse, flat))
  Values sorted;
  sorted.reserve(items->size());
  for (auto i : *order) sorted.push_back((*items)[i]);
  return Value::list(std::move(sorted));
}

Result f_string(Evaluator&, const Value& v, Args& args) {
  ARGS("string")
  if (v.string()) return v;
  std::string text = str(v);
  // Numbers, booleans and None print in ASCII.
  if (v.data.index() >= 1 && v.data.index() <= 4) {
    const std::size_t n = text.size();
    return Value::measured(std::move(text), n, true);
  }
  return Value(std::move(text));
}

Result f_striptags(Evaluator&, const Value& v, Args& args) {
  ARGS("striptags")
  std::string made;
  if (!v.string()) made = str(v);
  const std::string_view s = v.string() ? std::string_view(*v.string()) : made;
  // Comments go first, then tags (a comment inside a tag takes its '>' with it).
  std::string no_comments;
  no_comments.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto open = s.find("<!--", i);
    const auto close = open == std::string_view::npos ? open : s.find("-->", open + 4);
    if (close == std::string_view::npos) {
      no_comments += s.substr(i);
      break;
    }
    no_comments += s.substr(i, open - i);
    i = close + 3;
  }
  // Then runs of white space become one space, none at either end.
  std::string joined;
  joined.reserve(no_comments.size());
  bool space = false;
  // Once no '>' follows, none follows any later '<' either: not looking again keeps a text of
  // many unclosed tags linear.
  bool closed = true;
  for (std::size_t i = 0, next = 0; i < no_comments.size(); i = next) {
    if (closed && no_comments[i] == '<') {
      const auto end = no_comments.find('>', i + 1);
      if (end != std::string::npos) {
        next = end + 1;
        continue;
      }
      closed = false;
    }
    if (is_space_at(no_comments, i, next)) {
      space = !joined.empty();
      continue;
    }
    if (space) joined += ' ';
    space = false;
    joined.append(no_comments, i, next - i);
  }
  std::string().swap(no_comments);
  // Then markupsafe unescapes it with Python's html.unescape.
  return Value(html_unescape(joined));
}

Result f_sum(Evaluator& ev, const Value& v, Args& args) {
  ARGS("sum", "attribute", "start")
  GET_OR_FAIL(items, view_of(v))
  Value total = arg(*bound, 1) ? *arg(*bound, 1) : Value(std::int64_t{0});
  // Python's sum refuses a string start even when there is nothing to add.
  if (total.string())
    return std::unexpected(std::string("sum() can't sum strings [use ''.join(seq) instead]"));
  const auto& attribute = arg(*bound, 0);
  const bool plain = !attribute || attribute->is_none();
  for (const auto& item : *items) {
    // Integers are added as they are, without a value made a step.
    if (plain && std::holds_alternative<std::int64_t>(total.data) &&
        std::holds_alternative<std::int64_t>(item.data)) {
      auto& t = std::get<std::int64_t>(total.data);
      if (__builtin_add_overflow(t, std::get<std::int64_t>(item.data), &t))
        return std::unexpected(std::string("integer result out of range"));
      continue;
    }
    GET_OR_FAIL(x, attr_or_default(ev, item, attribute, std::nullopt))
    auto ti = as_int(total), xi = as_int(*x);
    auto tn = as_number(total), xn = as_number(*x);
    if (ti && xi) {
      std::int64_t r = 0;
      if (__builtin_add_overflow(*ti, *xi, &r))
        return std::unexpected(std::string("integer result out of range"));
      total = Value(r);
    } else if (tn && xn) {
      total = Value(*tn + *xn);
    } else if (total.list() && x->list() && total.list()->kind.empty() && x->list()->kind.empty() &&
               total.list()->tuple == x->list()->tuple) {
      // Python adds a list only to a list and a tuple only to a tuple.
      if (auto big = list_too_large(total.list()->items.size() + x->list()->items.size()))
        return std::unexpected(*big);
      Values joined;
      joined.reserve(total.list()->items.size() + x->list()->items.size());
      joined.insert(joined.end(), total.list()->items.begin(), total.list()->items.end());
      joined.insert(joined.end(), x->list()->items.begin(), x->list()->items.end());
      total = Value::list(std::move(joined), total.list()->tuple);
    } else {
      if (x->is_undefined()) return std::unexpected(undefined_message(*x));
      return std::unexpected(fmt::format("unsupported operand type(s) for +: '{}' and '{}'",
                                         type_name(total), type_name(*x)));
    }
  }
  return total;
}

Result f_title(Evaluator&, const Value& v, Args& args) {
  ARGS("title")
  // Words begin after white space, hyphens and opening brackets; a word's first character is
  // upper-cased and the rest lower-cased as one text (a final sigma stays final). A word is
  // read in place, not copied: a text may be one word of 64 MiB.
  std::string held;
  const std::string_view text = text_of(v, held);
  std::string out;
  std::size_t word_start = 0, word_end = 0;
  auto end_word = [&] {
    if (word_end == word_start) return;
    const std::string_view word = text.substr(word_start, word_end - word_start);
    std::size_t first = 0;
    decode_utf8(word, first);
    if (std::all_of(word.begin(), word.end(), [](char c) { return (c & 0x80) == 0; })) {
      // ASCII needs no case tables, nor their copies of a long word.
      out += word[0] >= 'a' && word[0] <= 'z' ? static_cast<char>(word[0] - 'a' + 'A') : word[0];
      for (std::size_t k = 1; k < word.size(); ++k) out += ascii::lower(word[k]);
    } else {
      out += to_upper(word.substr(0, first));
      out += to_lower(word.substr(first));
    }
    word_start = word_end;
  };
  const auto cps = code_points(text);
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::string_view c = cps[i];
    std::size_t next = 0;
    if (c == "-" || c == "(" || c == "{" || c == "[" || c == "<" || is_space_at(c, 0, next)) {
      end_word();
      out += c;
      word_start = word_end = cps.offset(i + 1);
    } else {
      word_end = cps.offset(i + 1);
    }
  }
  end_word();
  return Value(std::move(out));
}

// The length of json_string's text: an escape takes up to six bytes a character, twelve for
// one past the Basic Multilingual Plane.
std::uint64_t json_string_size(std::string_view s) {
  std::uint64_t size = 2;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = decode_utf8(s, pos);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
      size += 2;
    else if (c == '<' || c == '>' || c == '&' || c == '\'' || c < 0x20 ||
             (c >= 0x7f && c < 0x10000))
      size += 6;
    else if (c >= 0x10000)
      size += 12;
    else
      size += 1;
  }
  return size;
}

// Writes `s` as a JSON string, unless the text would pass the size limit: its error then.
std::optional<std::string> json_string(std::string& out, std::string_view s) {
  if (auto big = too_large(out.size() + json_string_size(s))) return big;
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = decode_utf8(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
          } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          }
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return std::nullopt;
}

std::expected<void, std::string> to_json(std::string& out, const Value& v, std::int64_t indent,
                                         std::size_t level) {
  if (level > 200) return std::unexpected(std::string("maximum recursion depth exceeded"));
  // Checked as the text grows: a value holding another twice, over and over, is far larger
  // printed than in memory.
  std::optional<std::string> big = too_large(out.size());
  if (big) return std::unexpected(*big);
  auto newline = [&](std::size_t lvl) {
    if (indent < 0 || big) return;
    const auto width = static_cast<std::uint64_t>(indent);
    big = too_large(width, lvl + 1);
    if (!big) big = too_large(out.size() + 1 + width * lvl);
    if (big) return;
    out += '\n';
    out.append(static_cast<std::size_t>(width * lvl), ' ');
  };
  if (v.is_none()) {
    out += "null";
  } else if (v.is_bool()) {
    out += std::get<bool>(v.data) ? "true" : "false";
  } else if (auto* i = std::get_if<std::int64_t>(&v.data)) {
    out += std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v.data)) {
    out += std::isnan(*d)   ? "NaN"
           : std::isinf(*d) ? (*d < 0 ? "-Infinity" : "Infinity")
                            : float_repr(*d);
  } else if (auto* s = v.string()) {
    if (auto failed = json_string(out, *s)) return std::unexpected(*failed);
  } else if (auto* l = v.list(); l && l->kind.empty()) {
    if (l->items.empty()) {
      out += "[]";
      return {};
    }
    out += '[';
    for (std::size_t k = 0; k < l->items.size(); ++k) {
      if (k) out += indent >= 0 ? "," : ", ";
      newline(level + 1);
      if (big) return std::unexpected(*big);
      auto r = to_json(out, l->items[k], indent, level + 1);
      if (!r) return r;
    }
    newline(level);
    if (big) return std::unexpected(*big);
    out += ']';
  } else if (auto* dd = v.dict()) {
    if (dd->empty()) {
      out += "{}";
      return {};
    }
    // Python sorts the keys as they are, before writing them as text, so keys that cannot be
    // ordered fail and numbers go by value.
    Values order, keys;
    for (const auto& [k, x] : dd->items()) {
      order.emplace_back(static_cast<std::int64_t>(order.size()));
      keys.push_back(k);
    }
    auto sorted = sort_values(order, keys, false);
    if (!sorted) return std::unexpected(sorted.error());
    std::vector<std::pair<std::string, const Value*>> entries;
    for (const auto& at : order) {
      const auto& [k, x] = dd->items()[static_cast<std::size_t>(std::get<std::int64_t>(at.data))];
      std::string key;
      if (auto* ks = k.string())
        key = *ks;
      else if (k.is_none())
        key = "null";
      else if (k.is_bool())
        key = std::get<bool>(k.data) ? "true" : "false";
      else if (as_number(k))
        key = str(k);
      else
        return std::unexpected(
            fmt::format("keys must be str, int, float, bool or None, not {}", type_name(k)));
      entries.emplace_back(std::move(key), &x);
    }
    out += '{';
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (k) out += indent >= 0 ? "," : ", ";
      newline(level + 1);
      if (big) return std::unexpected(*big);
      if (auto failed = json_string(out, entries[k].first)) return std::unexpected(*failed);
      out += ": ";
      auto r = to_json(out, *entries[k].second, indent, level + 1);
      if (!r) return r;
    }
    newline(level);
    if (big) return std::unexpected(*big);
    out += '}';
  } else if (v.is_undefined()) {
    return std::unexpected(std::string("Object of type Undefined is not JSON serializable"));
  } else {
    return std::unexpected(fmt::format("Object of type {} is not JSON serializable", type_name(v)));
  }
  return {};
}

Result f_tojson(Evaluator&, const Value& v, Args& args) {
  ARGS("tojson", "indent")
  std::int64_t indent = -1;
  // Python writes a string at once, without looking at the indent.
  if (auto& i = arg(*bound, 0); i && !i->is_none() && !v.string()) {
    // Python repeats a space by the indent, which takes no float.
    if (!as_int(*i) && !i->string())
      return std::unexpected(
          fmt::format("can't multiply sequence by non-int of type '{}'", type_name(*i)));
    GET_OR_FAIL(n, int_arg(i, -1))
    indent = std::max<std::int64_t>(*n, 0);
  }
  std::string out;
  auto r = to_json(out, v, indent, 0);
  if (!r) return std::unexpected(r.error());
  return Value(std::move(out));
}

Result f_trim(Evaluator&, const Value& v, Args& args) {
  ARGS("trim", "chars")
  std::optional<std::string> chars;
  if (auto& c = arg(*bound, 0); c && !c->is_none()) chars = str(*c);
  if (auto* s = v.string()) {
    const std::string_view kept = py_strip(*s, chars, true, true);
    // Nothing stripped is the same text.
    if (kept.size() == s->size()) return v;
    return Value(kept);
  }
  return Value(py_strip(str(v), chars, true, true));
}

Result f_truncate(Evaluator& ev, const Value& v, Args& args) {
  ARGS("truncate", "length", "killwords", "end", "leeway")
  GET_OR_FAIL(length, int_arg(arg(*bound, 0), 255))
  const std::string end = arg(*bound, 2) ? str(*arg(*bound, 2)) : "...";
  GET_OR_FAIL(leeway, int_arg(arg(*bound, 3), 5))
  const auto end_len = static_cast<std::int64_t>(code_point_count(end));
  if (*length < end_len) return std::unexpected(std::string("expected length >= len(end)"));
  if (*leeway < 0) return std::unexpected(std::string("expected leeway >= 0"));
  std::int64_t room = 0;
  if (__builtin_add_overflow(*length, *leeway, &room)) room = INT64_MAX;
  if (!v.string()) {
    // Anything else is measured as it is, and kept when short enough; jinja2 cannot cut it.
    Args none;
    GET_OR_FAIL(len, f_length(ev, v, none))
    if (std::get<std::int64_t>(len->data) <= room) return v;
    return std::unexpected(fmt::format("'{}' object cannot be truncated", type_name(v)));
  }
  const StrData& t = *v.text();
  if (static_cast<std::int64_t>(t.length()) <= room) return v;
  // The head's end, found by reading no further.
  const std::string& s = t.bytes();
  std::size_t cut = 0;
  for (std::int64_t k = 0; k < *length - end_len && cut < s.size(); ++k) decode_utf8(s, cut);
  std::string head = s.substr(0, cut);
  if (flag(arg(*bound, 1))) return Value(head + end);
  const auto sp = head.rfind(' ');
  if (sp != std::string::npos) head.resize(sp);
  return Value(head + end);
}

Result unique(Evaluator& ev, const Value& v, bool cs, const std::optional<Value>& attribute) {
  GET_OR_FAIL(items, view_of(v))
  Values out;
  // The keys seen, found by their hash as a dict's are.
  DictData seen;
  for (const auto& item : *items) {
    GET_OR_FAIL(k, attr_or_default(ev, item, attribute, std::nullopt))
    Value key = fold(*k, cs);
    GET_OR_FAIL(ok, hashable(key))
    if (seen.find(key)) continue;
    seen.put(std::move(key), Value());
    out.push_back(item);
  }
  return lazy(std::move(out));
}

Result f_unique(Evaluator& ev, const Value& v, Args& args) {
  ARGS("unique", "case_sensitive", "attribute")
  return deferred(unique(ev, v, flag(arg(*bound, 0)), arg(*bound, 1)));
}

// Whether quoting writes the byte as one byte (a space in a query as '+').
bool url_safe(unsigned char c, bool for_qs) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (!for_qs && c == '/') ||
         (for_qs && c == ' ');
}

// The length of url_quote's text: a byte kept or one of three.
std::uint64_t url_quoted_size(std::string_view s, bool for_qs) {
  std::uint64_t size = 0;
  for (unsigned char c : s) size += url_safe(c, for_qs) ? 1 : 3;
  return size;
}

// Appends `s` quoted to `out`.
void url_quote_to(std::string& out, std::string_view s, bool for_qs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (for_qs && c == ' ') {
      out += '+';
    } else if (url_safe(c, for_qs)) {
      out += static_cast<char>(c);
    } else {
      const char escaped[] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, 3);
    }
  }
}

// A text quoted for a URL, its size checked before it is built: a byte may take three.
Result url_quoted(std::string_view s) {
  if (auto big = too_large(url_quoted_size(s, false))) return std::unexpected(*big);
  std::string out;
  out.reserve(url_quoted_size(s, false));
  url_quote_to(out, s, false);
  return Value(std::move(out));
}

// Attributes of an element from a dict: key="value", escaped, leaving out none and undefined.
Result f_xmlattr(Evaluator&, const Value& v, Args& args) {
  ARGS("xmlattr", "autospace")
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  auto* d = v.dict();
  if (!d) return std::unexpected(fmt::format("'{}' object has no attribute 'items'", type_name(v)));
  std::string out;
  for (const auto& [k, x] : d->items()) {
    if (x.is_none() || x.is_undefined()) continue;
    auto* key = k.string();
    if (!key) return std::unexpected(std::string("expected string or bytes-like object"));
    if (key->find_first_of(" \t\n\r\f\v/>=") != std::string::npos)
      return std::unexpected(fmt::format("Invalid character in attribute name: {}", repr(k)));
    // Measured before it is built: escaping may make a text five times as long.
    std::string held;
    const std::string_view value = text_of(x, held);
    if (auto big = too_large(out.size() + 4 + escaped_size(*key) + escaped_size(value)))
      return std::unexpected(*big);
    if (!out.empty()) out += ' ';
    html_escape_to(out, *key);
    out += "=\"";
    html_escape_to(out, value);
    out += '"';
  }
  if (flag(arg(*bound, 0), true) && !out.empty()) out.insert(0, " ");
  return Value(std::move(out));
}

Result f_urlencode(Evaluator&, const Value& v, Args& args) {
  ARGS("urlencode")
  if (v.string()) return url_quoted(*v.string());
  // A failed lazy result is iterated, and fails.
  if (auto* f = dynamic_cast<const FailedIterator*>(v.object())) return std::unexpected(f->error);
  if (!v.dict() && !v.list()) return url_quoted(str(v));
  Pairs pairs;
  if (auto* d = v.dict()) {
    pairs = d->items();
  } else {
    for (const auto& item : v.list()->items) {
      GET_OR_FAIL(kv, iterate(item))
      if (kv->size() != 2) return std::unexpected(std::string("too many values to unpack"));
      pairs.emplace_back((*kv)[0], (*kv)[1]);
    }
  }
  // Each pair is measured before it is written: the pairs may hold one long text many times.
  std::string out;
  for (const auto& [k, x] : pairs) {
    std::string held_key, held_value;
    const std::string_view key = text_of(k, held_key), value = text_of(x, held_value);
    if (auto big =
            too_large(out.size() + 2 + url_quoted_size(key, true) + url_quoted_size(value, true)))
      return std::unexpected(*big);
    if (!out.empty()) out += '&';
    url_quote_to(out, key, true);
    out += '=';
    url_quote_to(out, value, true);
  }
  return Value(std::move(out));
}

Result f_wordcount(Evaluator&, const Value& v, Args& args) {
  ARGS("wordcount")
  std::int64_t n = 0;
  bool in_word = false;
  const std::string s = str(v);
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = decode_utf8(s, pos);
    // Python's \w: str.isalnum() (a letter, or a character with a numeric value) or '_'.
    const bool word = c == '_' || (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0
                                            : is_letter(c) || numeric_type(c) != NumericType::None);
    if (word && !in_word) ++n;
    in_word = word;
  }
  return Value(n);
}

// textwrap.wrap with its defaults for jinja2 (no tab expansion, white space kept): chunks
// are runs of ASCII white space and words, a word ending after a hyphen that joins letters
// and before an em-dash (textwrap's wordsep_re); a chunk of white space (as str.strip() sees
// it) is dropped at the start of every line but the first, and at the end of every line.
// Calls `emit` with each line. Chunks are made one at a time, and a line's chunks follow one
// another in the text, so that a long line costs its code points and nothing a chunk.
template <typename Emit>
void wrap_line(std::string_view line, std::int64_t width, bool break_long, bool break_on_hyphens,
               Emit&& emit) {
  auto ascii_space = [](char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // The line as code points: the rules look behind and ahead by a few characters. An ASCII
  // line is read as its bytes.
  const auto at = code_points(line);
  std::vector<char32_t> decoded;
  if (!at.ascii()) {
    decoded.reserve(at.size());
    for (std::size_t pos = 0; pos < line.size();) decoded.push_back(decode_utf8(line, pos));
  }
  const std::size_t n = at.size();
  auto cp = [&](std::size_t k) -> char32_t {
    return at.ascii() ? static_cast<unsigned char>(line[k]) : decoded[k];
  };
  auto word = [&](std::size_t k) {
    if (k >= n) return false;
    const char32_t c = cp(k);
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0 || c == '_';
    return is_letter(c) || numeric_type(c) != NumericType::None;
  };
  auto letter = [&](std::size_t k) {
    if (k >= n || !word(k)) return false;
    return cp(k) < 0x80 ? !std::isdigit(static_cast<int>(cp(k))) : !is_decimal_digit(cp(k));
  };
  auto word_punct = [&](std::size_t k) {
    return k < n &&
           (word(k) || std::u32string_view(U"!\"'&.,?").find(cp(k)) != std::u32string_view::npos);
  };
  auto dash = [&](std::size_t k) { return k < n && cp(k) == '-'; };
  // -{2,} followed by a word character, from k: where the hyphens end, else 0. Asked only
  // where no hyphen comes before k, so that each run of hyphens is read once or twice.
  auto em_dash = [&](std::size_t k) {
    std::size_t e = k;
    while (dash(e)) ++e;
    return e - k >= 2 && word(e) ? e : std::size_t{0};
  };
  // Where the chunk that starts at p ends.
  auto chunk_end = [&](std::size_t p) {
    std::size_t end = p;
    if (ascii_space(cp(p))) {
      while (end < n && ascii_space(cp(end))) ++end;
    } else if (!break_on_hyphens) {
      while (end < n && !ascii_space(cp(end))) ++end;
    } else if (p > 0 && word_punct(p - 1) && em_dash(p)) {
      end = em_dash(p);
    } else {
      // The shortest run of non-space characters that ends where one of the rules allows.
      for (std::size_t k = p + 1;; ++k) {
        if (k < n && dash(k) &&
            ((letter(k - 1) && k >= 2 && letter(k - 2)) ||
             (k >= 3 && letter(k - 1) && dash(k - 2) && letter(k - 3))) &&
            letter(k + 1) && (letter(k + 2) || (dash(k + 2) && letter(k + 3)))) {
          return k + 1;
        }
        if (k >= n || ascii_space(cp(k))) return k;
        if (word_punct(k - 1) && em_dash(k)) return k;
      }
    }
    return end;
  };
  auto blank = [&](std::size_t from, std::size_t to) {
    const std::string_view c = at.range(from, to);
    for (std::size_t pos = 0, next = 0; pos < c.size(); pos = next)
      if (!is_space_at(c, pos, next)) return false;
    return true;
  };
  // The current chunk is [cs, ce), in code points; cutting a long word moves cs.
  std::size_t cs = 0, ce = n ? chunk_end(0) : 0;
  auto next_chunk = [&] {
    cs = ce;
    if (cs < n) ce = chunk_end(cs);
  };
  bool any_line = false;
  while (cs < n) {
    if (any_line && blank(cs, ce)) next_chunk();
    // The line is [ls, le), `taken` pieces, the last of them from `last`.
    const std::size_t ls = cs;
    std::size_t le = cs, last = cs, taken = 0;
    std::int64_t len = 0;
    while (cs < n && len + static_cast<std::int64_t>(ce - cs) <= width) {
      len += static_cast<std::int64_t>(ce - cs);
      last = cs, le = ce, ++taken;
      next_chunk();
    }
    if (cs<n&& static_cast<std::int64_t>(ce - cs)> width) {
      if (break_long) {
        const std::int64_t space_left = width < 1 ? 1 : width - len;
        // Cut at space_left, or after the last hyphen before it that has something other
        // than hyphens in front of it.
        std::int64_t keep = space_left, hyphen_at = -1;
        bool other_before = false;
        for (std::int64_t k = 0; k < space_left; ++k) {
          const char32_t ch = cp(cs + static_cast<std::size_t>(k));
          if (ch == '-' && k > 0 && other_before) hyphen_at = k;
          if (ch != '-') other_before = true;
        }
        if (break_on_hyphens && hyphen_at >= 0) keep = hyphen_at + 1;
        last = cs, le = cs + static_cast<std::size_t>(keep), ++taken;
        cs = le;
      } else if (taken == 0) {
        last = cs, le = ce, ++taken;
        next_chunk();
      }
    }
    if (taken && blank(last, le)) le = last, --taken;
    if (taken) {
      emit(at.range(ls, le));
      any_line = true;
    }
  }
}

Result f_wordwrap(Evaluator&, const Value& v, Args& args) {
  ARGS("wordwrap", "width", "break_long_words", "wrapstring", "break_on_hyphens")
  // jinja2 joins with the wrap string first, then wraps each line, and textwrap checks the
  // width only for a line: a text of no lines takes any width.
  const auto& wrapstring = arg(*bound, 2);
  if (wrapstring && wrapstring->is_undefined())
    return std::unexpected(undefined_message(*wrapstring));
  if (wrapstring && !wrapstring->is_none() && !wrapstring->string())
    return std::unexpected(
        fmt::format("'{}' object has no attribute 'join'", type_name(*wrapstring)));
  if (v.is_undefined()) return std::unexpected(undefined_message(v));
  if (!v.string())
    return std::unexpected(fmt::format("'{}' object has no attribute 'splitlines'", type_name(v)));
  if (v.string()->empty()) return v;
  GET_OR_FAIL(width, int_arg(arg(*bound, 0), 79))
  if (*width <= 0) return std::unexpected(fmt::format("invalid width {} (must be > 0)", *width));
  const bool break_long = flag(arg(*bound, 1), true);
  const std::string wrap = wrapstring && !wrapstring->is_none() ? *wrapstring->string() : "\n";
  const bool break_on_hyphens = flag(arg(*bound, 3), true);
  std::string out;
  out.reserve(room_for(std::min<std::size_t>(v.string()->size(), kMaxSize)));
  std::optional<std::string> big;
  auto append = [&](std::string_view part) {
    if (!big) big = too_large(out.size() + part.size());
    if (!big) out += part;
  };
  bool first_line = true;
  each_line(*v.string(), false, [&](std::string_view line) {
    if (!first_line) append(wrap);
    first_line = false;
    bool first = true;
    wrap_line(line, *width, break_long, break_on_hyphens, [&](std::string_view wrapped) {
      if (!first) append(wrap);
      first = false;
      append(wrapped);
    });
    return !big;
  });
  if (big) return std::unexpected(*big);
  return Value(std::move(out));
}

Result f_items(Evaluator&, const Value& v, Args& args) {
  ARGS("items")
  if (v.is_undefined()) return lazy({});
  auto* d = v.dict();
  if (!d) return deferred(std::unexpected(fmt::format("Can only get item pairs from a mapping.")));
  Values out;
  for (const auto& [k, x] : d->items()) out.push_back(Value::list({k, x}, true));
  return lazy(std::move(out));
}

struct FilterEntry {
  std::string_view name;
  FilterFn fn;
};

constexpr FilterEntry kFilters[] = {
    {"abs", f_abs},
    {"attr", f_attr},
    {"batch", f_batch},
    {"capitalize", f_capitalize},
    {"center", f_center},
    {"count", f_length},
    {"d", f_default},
    {"default", f_default},
    {"dictsort", f_dictsort},
    {"e", f_escape},
    {"escape", f_escape},
    {"first", f_first},
    {"filesizeformat", f_filesizeformat},
    {"float", f_float},
    {"forceescape", f_escape},
    {"format", f_format},
    {"groupby", f_groupby},
    {"indent", f_indent},
    {"int", f_int},
    {"items", f_items},
    {"join", f_join},
    {"last", f_last},
    {"length", f_length},
    {"list", f_list},
    {"lower", f_lower},
    {"map", f_map},
    {"max", f_max},
    {"min", f_min},
    {"pprint", f_pprint},
    {"random", f_random},
    {"reject", f_reject},
    {"rejectattr", f_rejectattr},
    {"replace", f_replace},
    {"reverse", f_reverse},
    {"round", f_round},
    {"safe", f_safe},
    {"select", f_select},
    {"selectattr", f_selectattr},
    {"slice", f_slice},
    {"sort", f_sort},
    {"string", f_string},
    {"striptags", f_striptags},
    {"sum", f_sum},
    {"title", f_title},
    {"tojson", f_tojson},
    {"trim", f_trim},
    {"truncate", f_truncate},
    {"unique", f_unique},
    {"upper", f_upper},
    {"urlencode", f_urlencode},
    {"wordcount", f_wordcount},
    {"wordwrap", f_wordwrap},
    {"xmlattr", f_xmlattr},
};

}  // namespace

FilterFn find_filter(std::string_view name) {
  for (const auto& f : kFilters)
    if (f.name == name) return f.fn;
  return nullptr;
}

std::expected<bool, std::string> reverse_arg(const std::optional<Value>& v) {
  GET_OR_FAIL(i, index_arg(v, 0))
  return *i != 0;
}

}  // namespace qm::support::tmpl
