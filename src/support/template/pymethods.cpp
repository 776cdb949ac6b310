// The rest of Python's methods of strings, and the methods that change a list or a dict in
// place. A change is seen through every reference to the list or dict, as in Python.

#include <fmt/format.h>

#include <algorithm>

#include "support/template/builtins.hpp"
#include "support/template/evaluator.hpp"
#include "support/template/pystr.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {
namespace {

// Called ahead of the argument binding in methods whose parameters Python takes by position only,
// so a call such as `s.find(sub="a")` fails here. The parameter names given to ARGS in those
// methods are not names a template can use.
std::expected<void, std::string> no_keywords(std::string_view name, const Args& args) {
  if (!args.keyword.empty())
    return std::unexpected(fmt::format("{}() takes no keyword arguments", name));
  return {};
}

// An absent argument and one of the wrong type give different messages. The text is returned as a
// copy, so it does not depend on the argument's lifetime.
std::expected<std::string, std::string> str_arg(const std::optional<Value>& v,
                                                std::string_view name) {
  if (!v) return std::unexpected(fmt::format("{}() takes at least 1 argument (0 given)", name));
  if (!v->string())
    return std::unexpected(fmt::format("{}() argument must be str, not {}", name, type_name(*v)));
  return *v->string();
}

// There are two levels of result: the outer one is an error for a bound that is not an integer,
// the inner one is empty when the bound is absent or None. The caller then puts in its own
// default, which differs between start and end.
std::expected<std::optional<std::int64_t>, std::string> index_arg(const std::optional<Value>& v) {
  if (!v || v->is_none()) return std::optional<std::int64_t>();
  auto i = as_int(*v);
  if (!i)
    return std::unexpected(
        std::string("slice indices must be integers or None or have an __index__ method"));
  return std::optional<std::int64_t>(*i);
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // `decode_utf8` moves `pos` past the character it reads, and that is what ends this loop and the
  // similar ones below, which have no step of their own.
  for (std::size_t pos = 0; pos < s.size();) out += decode_utf8(s, pos);
  return out;
}

// ---- searching

// find, rfind, index, rindex: the code point position of `sub` within s[start:end].
std::expected<std::int64_t, std::string> search(const Value& self, Args& args,
                                                std::string_view name, bool right) {
  GET_OR_FAIL(plain, no_keywords(name, args))
  ARGS(name, "sub", "start", "end")
  if (!(*bound)[0])
    return std::unexpected(fmt::format("{} expected at least 1 argument, got 0", name));
  if (!(*bound)[0]->string())
    return std::unexpected(fmt::format("must be str, not {}", type_name(*(*bound)[0])));
  // This is a reference into the bound argument, which outlives it, so neither string is copied
  // for a search.
  const std::string& sub = *(*bound)[0]->string();
  GET_OR_FAIL(from, index_arg((*bound)[1]))
  GET_OR_FAIL(to, index_arg((*bound)[2]))
  const std::string& s = *self.string();
  // Template positions count code points while the string is stored as UTF-8. The search runs on
  // bytes, and positions are converted on the way in by `range` and on the way out by
  // `code_point_count`.
  const auto cps = code_points(s);
  const auto n = static_cast<std::int64_t>(cps.size());
  // Negative positions count from the end and stop at 0; large ones stop at n + 1, not n. With n =
  // 5, -2 becomes 3, -9 becomes 0 and 9 becomes 6. Keeping 6 apart from 5 matters for an empty
  // `sub`: a start of 5 is still a valid position, but a start past the end must find nothing.
  auto adjust = [n](std::optional<std::int64_t> i, std::int64_t dflt) {
    if (!i) return dflt;
    return *i < 0 ? std::max<std::int64_t>(*i + n, 0) : std::min(*i, n + 1);
  };
  const std::int64_t start = adjust(*from, 0), end = std::min(adjust(*to, n), n);
  // This must come before `range`, which is to be given ordered bounds inside the string. With n =
  // 5, a start of 4 and an end of 2 stop here.
  if (start > n || start > end) return -1;
  const std::string_view range =
      cps.range(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
  const std::size_t at = right ? range.rfind(sub) : find_text(range, sub);
  if (at == std::string_view::npos) return -1;
  return start + static_cast<std::int64_t>(code_point_count(range.substr(0, at)));
}

// Real positions are never negative, so -1 from `search` can only mean that nothing was found.
// `find` and `rfind` hand it to the template, while `index` and `rindex` turn it into an error.
Result find_result(const Value& self, Args& args, std::string_view name, bool right, bool raise) {
  GET_OR_FAIL(at, search(self, args, name, right))
  if (*at < 0 && raise) return std::unexpected(std::string("substring not found"));
  return Value(*at);
}
Result m_find(Evaluator&, const Value& self, Args& args) {
  return find_result(self, args, "find", false, false);
}
Result m_rfind(Evaluator&, const Value& self, Args& args) {
  return find_result(self, args, "rfind", true, false);
}
Result m_str_index(Evaluator&, const Value& self, Args& args) {
  return find_result(self, args, "index", false, true);
}
Result m_rindex(Evaluator&, const Value& self, Args& args) {
  return find_result(self, args, "rindex", true, true);
}

// ---- classification

// Python's is... methods: every character passes; an empty string gives `empty`.
template <typename Pred>
Result char_class(const Value& self, Args& args, std::string_view name, bool empty, Pred pred) {
  ARGS(name)
  const std::string& s = *self.string();
  // Without this test the loop would pass every empty string. Only `isascii` and `isprintable` ask
  // for true here, as in Python.
  if (s.empty()) return Value(empty);
  for (std::size_t pos = 0; pos < s.size();)
    if (!pred(decode_utf8(s, pos))) return Value(false);
  return Value(true);
}

Result m_isalpha(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isalpha", false, is_letter);
}
Result m_isalnum(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isalnum", false, [](char32_t c) {
    return is_letter(c) || numeric_type(c) != NumericType::None;
  });
}
Result m_isdecimal(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isdecimal", false,
                    [](char32_t c) { return numeric_type(c) == NumericType::Decimal; });
}
// The numeric types widen from `isdecimal` through `isdigit` to `isnumeric`. "5" passes all three,
// a superscript two is a Digit and fails only `isdecimal`, and the fraction one half passes only
// `isnumeric`.
Result m_isdigit(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isdigit", false, [](char32_t c) {
    const auto t = numeric_type(c);
    return t == NumericType::Decimal || t == NumericType::Digit;
  });
}
Result m_isnumeric(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isnumeric", false,
                    [](char32_t c) { return numeric_type(c) != NumericType::None; });
}
Result m_isspace(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isspace", false, is_python_space);
}
Result m_isascii(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isascii", true, [](char32_t c) { return c < 0x80; });
}
Result m_isprintable(Evaluator&, const Value& self, Args& args) {
  return char_class(self, args, "isprintable", true, is_python_printable);
}
// The predicate carries state, as the first character has a stricter rule than the rest: "a1"
// passes and "1a" does not. This relies on `char_class` calling it once per character, in order.
// `first` is captured by reference, so copying the predicate does no harm.
Result m_isidentifier(Evaluator&, const Value& self, Args& args) {
  bool first = true;
  return char_class(self, args, "isidentifier", false, [&](char32_t c) {
    const bool ok = first ? c == '_' || is_identifier_start(c) : is_identifier_part(c);
    first = false;
    return ok;
  });
}

// Title case letters are single code points such as U+01C5, which stand for a capital followed by
// a small letter. `istitle` lets them start a word just as a capital does.
bool is_upper_or_title(char32_t c) {
  return is_uppercase(c) || is_titlecase(c);
}

Result case_class(const Value& self, Args& args, std::string_view name, bool upper) {
  ARGS(name)
  return Value(upper ? py_isupper(*self.string()) : py_islower(*self.string()));
}
Result m_isupper(Evaluator&, const Value& self, Args& args) {
  return case_class(self, args, "isupper", true);
}
Result m_islower(Evaluator&, const Value& self, Args& args) {
  return case_class(self, args, "islower", false);
}

// Upper and title case letters only after uncased ones, lower case only after cased ones.
Result m_istitle(Evaluator&, const Value& self, Args& args) {
  ARGS("istitle")
  const std::string& s = *self.string();
  // `previous_cased` describes the character just read, `cased` whether there was any cased letter
  // at all. "Ab Cd" passes, since the space resets the first flag. "AB" fails at B, "ab" fails at
  // a, and "They're" fails at the r after the apostrophe. "12" never fails in the loop but ends
  // with `cased` false.
  bool cased = false, previous_cased = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = decode_utf8(s, pos);
    if (is_upper_or_title(c)) {
      if (previous_cased) return Value(false);
      previous_cased = cased = true;
    } else if (is_lowercase(c)) {
      if (!previous_cased) return Value(false);
      previous_cased = cased = true;
    } else {
      previous_cased = false;
    }
  }
  return Value(cased);
}

// ---- new text

// A capital sigma lower-cases to the final form after a cased letter and not before one,
// ignoring case-ignorable characters between.
bool final_sigma(const std::u32string& s, std::size_t i) {
  // Looks back over case-ignorable characters to the nearest one that counts. Reaching the start
  // of the string means that no letter comes before, so the sigma is not final.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(s[j - 1])) --j;
  if (j == 0 || !is_cased(s[j - 1])) return false;
  j = i + 1;
  while (j < s.size() && is_case_ignorable(s[j])) ++j;
  return j == s.size() || !is_cased(s[j]);
}

// The text is decoded in full first because `final_sigma` must look both ways from any index.
// `to_lower` gets one character at a time and cannot see its neighbours, which is why capital
// sigma is handled apart and tested before the general upper case branch.
Result m_swapcase(Evaluator&, const Value& self, Args& args) {
  ARGS("swapcase")
  const std::u32string s = decode(*self.string());
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string c;
    append_utf8(c, s[i]);
    if (s[i] == U'\u03A3')
      out += final_sigma(s, i) ? "\u03C2" : "\u03C3";
    else if (is_uppercase(s[i]))
      out += to_lower(c);
    else if (is_lowercase(s[i]))
      out += to_upper(c);
    else
      out += c;
  }
  return Value(std::move(out));
}

Result m_casefold(Evaluator&, const Value& self, Args& args) {
  ARGS("casefold")
  return Value(case_fold(*self.string()));
}

Result m_expandtabs(Evaluator&, const Value& self, Args& args) {
  ARGS("expandtabs", "tabsize")
  std::int64_t size = 8;
  if ((*bound)[0]) {
    auto i = as_int(*(*bound)[0]);
    if (!i)
      return std::unexpected(
          fmt::format("'{}' object cannot be interpreted as an integer", type_name(*(*bound)[0])));
    size = *i;
  }
  const std::string& s = *self.string();
  // Each piece is checked against the size limit before it is appended, so that a huge tab
  // size fails before it allocates.
  std::string out;
  // The column counts code points since the last line break, not bytes, so that a two-byte letter
  // takes up one column.
  std::uint64_t column = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    if (c == '\t') {
      // A tab size of zero or less removes tabs, as in Python. Skipping here also keeps zero out
      // of the remainder below and negative sizes out of the unsigned casts.
      if (size <= 0) continue;
      // The distance to the next tab stop, from 1 to `size`. With size 8, column 3 gives 5 spaces,
      // and column 8, already on a stop, gives a full 8.
      const std::uint64_t step =
          static_cast<std::uint64_t>(size) - column % static_cast<std::uint64_t>(size);
      if (auto big = too_large(out.size() + step)) return std::unexpected(*big);
      out.append(static_cast<std::size_t>(step), ' ');
      column += step;
    } else {
      if (auto big = too_large(out.size() + (pos - start))) return std::unexpected(*big);
      out.append(s, start, pos - start);
      column = c == '\n' || c == '\r' ? 0 : column + 1;
    }
  }
  return Value(std::move(out));
}

// At most one copy of the affix is removed: "aab" without the prefix "a" is "ab". Without a match
// the result is the value itself, unchanged, and not an error. An empty affix matches and removes
// nothing.
Result affix_removal(const Value& self, Args& args, std::string_view name, bool prefix) {
  GET_OR_FAIL(plain, no_keywords(name, args))
  ARGS(name, "affix")
  GET_OR_FAIL(affix, str_arg((*bound)[0], name))
  const std::string& s = *self.string();
  if (prefix && s.starts_with(*affix)) return Value(s.substr(affix->size()));
  if (!prefix && s.ends_with(*affix)) return Value(s.substr(0, s.size() - affix->size()));
  return self;
}
Result m_removeprefix(Evaluator&, const Value& self, Args& args) {
  return affix_removal(self, args, "removeprefix", true);
}
Result m_removesuffix(Evaluator&, const Value& self, Args& args) {
  return affix_removal(self, args, "removesuffix", false);
}

Result m_rpartition(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("rpartition", args))
  ARGS("rpartition", "sep")
  if (!(*bound)[0] || !(*bound)[0]->string())
    return std::unexpected(
        fmt::format("must be str, not {}", (*bound)[0] ? type_name(*(*bound)[0]) : "nothing"));
  const std::string& sep = *(*bound)[0]->string();
  // This has to be refused before the search, since `rfind` of an empty string succeeds at the end
  // of the text.
  if (sep.empty()) return std::unexpected(std::string("empty separator"));
  const std::string& s = *self.string();
  const auto at = s.rfind(sep);
  // When the separator is missing the whole text goes into the last place, so that the tuple still
  // has three items.
  if (at == std::string::npos) return Value::list({Value(""), Value(""), self}, true);
  // For "a.b.c" and ".", `at` is 3 and the tuple is ("a.b", ".", "c"). The final `true` makes the
  // list a tuple.
  return Value::list({Value(s.substr(0, at)), Value(sep), Value(s.substr(at + sep.size()))}, true);
}

// translate's table maps code points (ints) to a string, a code point or None (removal).
Result m_translate(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("translate", args))
  ARGS("translate", "table")
  if (!(*bound)[0])
    return std::unexpected(std::string("translate() takes exactly one argument (0 given)"));
  const Value& table = *(*bound)[0];
  const DictData* map = table.dict();
  if (!map && !table.list() && !table.string())
    return std::unexpected(fmt::format("'{}' object is not subscriptable", type_name(table)));
  const std::string& s = *self.string();
  // Measures the result, or writes it to `out`: the size is known before anything is built.
  auto pass = [&](std::string* out) -> std::expected<std::size_t, std::string> {
    std::size_t size = 0;
    // Declared outside the loop body's branches because `piece` is a view: when a code point is
    // mapped to another, the view points into this buffer until the append at the end of the
    // round.
    std::string mapped;
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t start = pos;
      const char32_t c = decode_utf8(s, pos);
      // The key must be an integer value, the form in which `maketrans` stores its keys. A
      // character without an entry keeps its own bytes, which `piece` holds by default.
      const Value* to = map ? map->find(Value(static_cast<std::int64_t>(c))) : nullptr;
      std::string_view piece = std::string_view(s).substr(start, pos - start);
      if (!to) {
      } else if (to->is_none()) {
        piece = {};
      } else if (auto* t = to->string()) {
        piece = *t;
      } else if (auto i = as_int(*to)) {
        // The range is checked before the cast to `char32_t`, which would otherwise change a
        // negative or too large number into some other code point.
        if (*i < 0 || *i > 0x10FFFF)
          return std::unexpected(std::string("character mapping must be in range(0x110000)"));
        mapped.clear();
        append_utf8(mapped, static_cast<char32_t>(*i));
        piece = mapped;
      } else {
        return std::unexpected(std::string("character mapping must return integer, None or str"));
      }
      size += piece.size();
      // Checked after each character, so the measuring pass gives up as soon as the limit is
      // crossed and not at the end of a long text.
      if (auto big = too_large(size)) return std::unexpected(*big);
      if (out) out->append(piece);
    }
    return size;
  };
  // The first pass also meets every mapping error, so a bad table fails before any output is
  // reserved. The second pass runs over the same text and table and fills just the size reserved.
  GET_OR_FAIL(size, pass(nullptr))
  std::string out;
  out.reserve(*size);
  GET_OR_FAIL(written, pass(&out))
  return Value(std::move(out));
}

// str.maketrans: a dict of characters, or two strings of equal length and one of characters
// to remove.
Result m_maketrans(Evaluator&, const Value&, Args& args) {
  GET_OR_FAIL(plain, no_keywords("maketrans", args))
  ARGS("maketrans", "x", "y", "z")
  const auto& x = (*bound)[0];
  if (!x) return std::unexpected(std::string("maketrans() takes at least 1 argument (0 given)"));
  DictData out;
  // Takes the first character of `ch` only; the callers pass pieces of exactly one character.
  auto code = [](std::string_view ch) {
    std::size_t pos = 0;
    return Value(static_cast<std::int64_t>(decode_utf8(ch, pos)));
  };
  if (!(*bound)[1]) {
    const DictData* d = x->dict();
    if (!d)
      return std::unexpected(
          std::string("if you give only one argument to maketrans it must be a dict"));
    for (const auto& [k, v] : d->items()) {
      // One-character string keys become code points and integer keys stay as they are, so
      // `translate` can look up both alike. The values are not checked here: `translate` judges a
      // value when a character first maps to it.
      if (auto* ks = k.string()) {
        if (code_point_count(*ks) != 1)
          return std::unexpected(std::string("string keys in translate table must be of length 1"));
        // The test below names bools apart from integers, so that True is refused as a key and not
        // read as a code point.
        out.put(code(*ks), v);
      } else if (as_int(k) && !k.is_bool()) {
        out.put(k, v);
      } else {
        return std::unexpected(std::string("keys in translate table must be strings or integers"));
      }
    }
    return Value::dict(std::move(out));
  }
  if (!x->string() || !(*bound)[1]->string())
    return std::unexpected(std::string("maketrans() arguments must be str"));
  // The strings are paired by code point, so their byte lengths may differ. The arguments "ab",
  // "xy" and "c" give {97: 120, 98: 121, 99: None}.
  const auto from = code_points(*x->string()), to = code_points(*(*bound)[1]->string());
  if (from.size() != to.size())
    return std::unexpected(std::string("the first two maketrans arguments must have equal length"));
  for (std::size_t i = 0; i < from.size(); ++i) out.put(code(from[i]), code(to[i]));
  if (const auto& z = (*bound)[2]) {
    if (!z->string())
      return std::unexpected(
          fmt::format("maketrans() argument 3 must be str, not {}", type_name(*z)));
    const auto cps = code_points(*z->string());
    // None is what `translate` reads as removal. These entries go in after the pairs, so a
    // character found in both is removed.
    for (std::size_t i = 0; i < cps.size(); ++i) out.put(code(cps[i]), Value::none());
  }
  return Value::dict(std::move(out));
}

Result m_format_map(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("format_map", args))
  ARGS("format_map", "mapping")
  if (!(*bound)[0])
    return std::unexpected(std::string("format_map() takes exactly one argument (0 given)"));
  const DictData* d = (*bound)[0]->dict();
  if (!d)
    return std::unexpected(
        fmt::format("'{}' object is not subscriptable", type_name(*(*bound)[0])));
  // The mapping's entries are passed to `str_format` as if they were keyword arguments. Keys that
  // are not strings are left out, since a keyword needs a text name, and the positional list stays
  // empty.
  Args named;
  for (const auto& [k, v] : d->items())
    if (auto* ks = k.string()) named.keyword.emplace_back(*ks, v);
  auto r = str_format(*self.string(), named);
  if (!r) return std::unexpected(r.error());
  return Value(std::move(*r));
}

// ---- lists

ListData& list_of(const Value& self) {
  return *std::get<ListPtr>(self.data);
}

// Keeps a list or dict from coming to hold itself. The container is told by its address, not by
// equal contents, so callers pass the very object they are about to change, and ask before
// changing it.
std::expected<void, std::string> may_hold(const void* container, const Value& v) {
  if (contains(v, container)) return std::unexpected(std::string(kHoldsItself));
  return {};
}

Result m_extend(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("extend", args))
  ARGS("extend", "iterable")
  if (!(*bound)[0])
    return std::unexpected(std::string("extend() takes exactly one argument (0 given)"));
  GET_OR_FAIL(items, iterate(*(*bound)[0]))
  ListData& l = list_of(self);
  // All items are checked before the first is added, so a refused item leaves the list as it was.
  for (const auto& v : *items) {
    GET_OR_FAIL(ok, may_hold(&l, v))
  }
  l.items.insert(l.items.end(), items->begin(), items->end());
  return Value::none();
}

Result m_insert(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("insert", args))
  if (args.positional.size() != 2)
    return std::unexpected(
        fmt::format("insert expected 2 arguments, got {}", args.positional.size()));
  auto at = as_int(args.positional[0]);
  if (!at)
    return std::unexpected(fmt::format("'{}' object cannot be interpreted as an integer",
                                       type_name(args.positional[0])));
  ListData& l = list_of(self);
  GET_OR_FAIL(ok, may_hold(&l, args.positional[1]))
  const auto n = static_cast<std::int64_t>(l.items.size());
  // Out of range positions are moved to the nearest end, never refused. In a list of 3, -1 becomes
  // 2, just before the last item, while -10 becomes 0 and 10 becomes 3, which appends.
  const std::int64_t i = std::clamp<std::int64_t>(*at < 0 ? *at + n : *at, 0, n);
  l.items.insert(l.items.begin() + i, args.positional[1]);
  return Value::none();
}

Result m_list_pop(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("pop", args))
  ARGS("pop", "index")
  ListData& l = list_of(self);
  std::int64_t at = -1;
  if ((*bound)[0]) {
    auto i = as_int(*(*bound)[0]);
    if (!i)
      return std::unexpected(
          fmt::format("'{}' object cannot be interpreted as an integer", type_name(*(*bound)[0])));
    at = *i;
  }
  if (l.items.empty()) return std::unexpected(std::string("pop from empty list"));
  const auto n = static_cast<std::int64_t>(l.items.size());
  // Unlike `insert`, `pop` does not clamp. In a list of 3 the default -1 becomes 2, the last item,
  // while -4 becomes -1 and is an error, as is 3.
  if (at < 0) at += n;
  if (at < 0 || at >= n) return std::unexpected(std::string("pop index out of range"));
  // The value is moved out first because `erase` destroys or overwrites its place in the list.
  Value v = std::move(l.items[static_cast<std::size_t>(at)]);
  l.items.erase(l.items.begin() + at);
  return v;
}

Result m_remove(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("remove", args))
  ARGS("remove", "value")
  if (!(*bound)[0])
    return std::unexpected(std::string("remove() takes exactly one argument (0 given)"));
  ListData& l = list_of(self);
  for (auto it = l.items.begin(); it != l.items.end(); ++it) {
    if (equal(*it, *(*bound)[0])) {
      // Only the first equal item goes. Erasing invalidates `it`, so the function must return at
      // once and not continue the loop.
      l.items.erase(it);
      return Value::none();
    }
  }
  return std::unexpected(std::string("list.remove(x): x not in list"));
}

// Python's sort: stable, by `key` when given, every comparison reversed with `reverse`.
Result m_sort(Evaluator& ev, const Value& self, Args& args) {
  if (!args.positional.empty())
    return std::unexpected(std::string("sort() takes no positional arguments"));
  ARGS("sort", "key", "reverse")
  GET_OR_FAIL(reverse, reverse_arg((*bound)[1]))
  ListData& l = list_of(self);
  // The key function may change the list: the sort works on what was there before.
  Values items = l.items, keys;
  if (const auto& key = (*bound)[0]; key && !key->is_none()) {
    // The key function is called once for each item, in list order, and `keys[i]` belongs to
    // `items[i]`. A failing call leaves the list unsorted.
    for (const auto& item : items) {
      Args one;
      one.positional.push_back(item);
      GET_OR_FAIL(k, ev.call(*key, one))
      keys.push_back(std::move(*k));
    }
  } else {
    keys = items;
  }
  // Sorting is done on the copies and the list is replaced only on success, so values that cannot
  // be compared leave it as it was. The replacement also discards whatever the key function did to
  // the list meanwhile.
  GET_OR_FAIL(ok, sort_values(items, keys, *reverse))
  l.items = std::move(items);
  return Value::none();
}

Result m_reverse(Evaluator&, const Value& self, Args& args) {
  ARGS("reverse")
  ListData& l = list_of(self);
  std::reverse(l.items.begin(), l.items.end());
  return Value::none();
}

// Serves both lists and dicts. The copy is shallow: the container is new, but a list or dict
// inside it is still shared with the original.
Result m_copy(Evaluator&, const Value& self, Args& args) {
  ARGS("copy")
  if (auto* d = self.dict()) return Value::dict(*d);
  return Value::list(self.list()->items);
}

Result m_clear(Evaluator&, const Value& self, Args& args) {
  ARGS("clear")
  if (self.dict())
    std::get<DictPtr>(self.data)->clear();
  else
    list_of(self).items.clear();
  return Value::none();
}

// ---- dicts

DictData& dict_of(const Value& self) {
  return *std::get<DictPtr>(self.data);
}

// Lists and dicts, and tuples holding them, cannot be keys.
}  // namespace

// A tuple is only as hashable as its items, so the check goes down into it: (1, [2]) is refused
// and the message names the inner list. Values that are neither lists nor dicts pass.
std::expected<void, std::string> hashable(const Value& v) {
  if (auto* l = v.list()) {
    // Iterators and dict_values hash by identity; dict_keys and dict_items are set-like.
    if (l->iterator() || l->kind == SeqKind::kDictValues) return {};
    if (!l->tuple) return std::unexpected(fmt::format("unhashable type: '{}'", type_name(v)));
    for (const auto& i : l->items) {
      GET_OR_FAIL(ok, hashable(i))
    }
  } else if (v.dict()) {
    return std::unexpected(std::string("unhashable type: 'dict'"));
  }
  return {};
}

namespace {

// The way in for `update` and `setdefault`. Both checks come before the change, so a refused key
// or value leaves this entry of the dict untouched.
std::expected<void, std::string> put(DictData& d, const Value& key, const Value& value) {
  GET_OR_FAIL(ok, hashable(key))
  GET_OR_FAIL(holds, may_hold(&d, value))
  d.put(key, value);
  return {};
}

// update takes a dict or pairs, then keyword arguments.
Result m_update(Evaluator&, const Value& self, Args& args) {
  if (args.positional.size() > 1)
    return std::unexpected(
        fmt::format("update expected at most 1 argument, got {}", args.positional.size()));
  DictData& d = dict_of(self);
  // Pairs are gathered in full before the dict is touched, so an element of the wrong shape
  // changes nothing. It also means that updating a dict from itself does not walk the entries
  // being written. Keys and values are checked later, one by one, after earlier pairs are already
  // stored.
  Pairs pairs;
  if (!args.positional.empty()) {
    const Value& src = args.positional[0];
    // Python asks the argument for `keys` first, which an undefined value refuses.
    if (src.is_undefined()) return std::unexpected(undefined_message(src));
    if (auto* other = src.dict()) {
      pairs = other->items();
    } else {
      GET_OR_FAIL(items, iterate(src))
      for (std::size_t i = 0; i < items->size(); ++i) {
        auto pair = iterate((*items)[i]);
        if (!pair)
          return std::unexpected(fmt::format(
              "cannot convert dictionary update sequence element #{} to a sequence", i));
        if (pair->size() != 2)
          return std::unexpected(
              fmt::format("dictionary update sequence element #{} has length {}; 2 is required", i,
                          pair->size()));
        pairs.emplace_back((*pair)[0], (*pair)[1]);
      }
    }
  }
  // Keywords come last, so they win over the same key in the positional argument.
  for (const auto& [k, v] : args.keyword) pairs.emplace_back(Value(k), v);
  for (const auto& [k, v] : pairs) {
    GET_OR_FAIL(ok, put(d, k, v))
  }
  return Value::none();
}

Result m_dict_pop(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("pop", args))
  ARGS("pop", "key", "default")
  if (!(*bound)[0]) return std::unexpected(std::string("pop expected at least 1 argument, got 0"));
  // An unhashable key is an error even when a default is given, as the default stands only for a
  // missing key.
  GET_OR_FAIL(ok, hashable(*(*bound)[0]))
  DictData& d = dict_of(self);
  if (auto v = d.take(*(*bound)[0])) return std::move(*v);
  if ((*bound)[1]) return *(*bound)[1];
  // The message is just the key as `repr` shows it, which is how Python's KeyError reads.
  return std::unexpected(repr(*(*bound)[0]));
}

Result m_setdefault(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(plain, no_keywords("setdefault", args))
  ARGS("setdefault", "key", "default")
  if (!(*bound)[0])
    return std::unexpected(std::string("setdefault expected at least 1 argument, got 0"));
  DictData& d = dict_of(self);
  GET_OR_FAIL(ok, hashable(*(*bound)[0]))
  if (const Value* v = d.find(*(*bound)[0])) return *v;
  const Value dflt = (*bound)[1] ? *(*bound)[1] : Value::none();
  GET_OR_FAIL(added, put(d, *(*bound)[0], dflt))
  return dflt;
}

Result m_popitem(Evaluator&, const Value& self, Args& args) {
  ARGS("popitem")
  DictData& d = dict_of(self);
  auto last = d.take_last();
  if (!last) return std::unexpected(std::string("'popitem(): dictionary is empty'"));
  return Value::list({std::move(last->first), std::move(last->second)}, true);
}

// dict.fromkeys: a new dict, whichever dict it is called on.
Result m_fromkeys(Evaluator&, const Value&, Args& args) {
  GET_OR_FAIL(plain, no_keywords("fromkeys", args))
  ARGS("fromkeys", "iterable", "value")
  if (!(*bound)[0])
    return std::unexpected(std::string("fromkeys expected at least 1 argument, got 0"));
  GET_OR_FAIL(keys, iterate(*(*bound)[0]))
  const Value value = (*bound)[1] ? *(*bound)[1] : Value::none();
  // The dict is new and nothing can refer to it yet, so a value cannot hold it and `may_hold` is
  // not needed. One value serves all keys: a list given here is shared between them.
  DictData d;
  for (const auto& k : *keys) {
    GET_OR_FAIL(ok, hashable(k))
    d.put(k, value);
  }
  return Value::dict(std::move(d));
}

struct Entry {
  std::string_view name;
  MethodFn fn;
};

constexpr Entry kStr[] = {
    {"find", m_find},
    {"rfind", m_rfind},
    {"index", m_str_index},
    {"rindex", m_rindex},
    {"isalpha", m_isalpha},
    {"isalnum", m_isalnum},
    {"isdecimal", m_isdecimal},
    {"isdigit", m_isdigit},
    {"isnumeric", m_isnumeric},
    {"isspace", m_isspace},
    {"isascii", m_isascii},
    {"isprintable", m_isprintable},
    {"isidentifier", m_isidentifier},
    {"isupper", m_isupper},
    {"islower", m_islower},
    {"istitle", m_istitle},
    {"swapcase", m_swapcase},
    {"casefold", m_casefold},
    {"expandtabs", m_expandtabs},
    {"removeprefix", m_removeprefix},
    {"removesuffix", m_removesuffix},
    {"rpartition", m_rpartition},
    {"translate", m_translate},
    {"maketrans", m_maketrans},
    {"format_map", m_format_map},
};
constexpr Entry kList[] = {
    {"extend", m_extend}, {"insert", m_insert},   {"pop", m_list_pop}, {"remove", m_remove},
    {"sort", m_sort},     {"reverse", m_reverse}, {"copy", m_copy},    {"clear", m_clear},
};
constexpr Entry kDict[] = {
    {"update", m_update}, {"pop", m_dict_pop},    {"setdefault", m_setdefault}, {"copy", m_copy},
    {"clear", m_clear},   {"popitem", m_popitem}, {"fromkeys", m_fromkeys},
};

// A plain scan of a short table. A null result means that the type has no such method here, so
// callers must test it before calling.
template <std::size_t N>
MethodFn lookup(const Entry (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.fn;
  return nullptr;
}

}  // namespace

// The type of `self` chooses the table, and this is what lets the methods above read `self` as a
// string, list or dict without testing it. It also keeps `pop` for lists apart from `pop` for
// dicts. Tuples are lists inside but get null, so none of the changing methods can reach one.
MethodFn find_more_method(const Value& self, std::string_view name) {
  if (self.string()) return lookup(kStr, name);
  if (self.dict()) return lookup(kDict, name);
  if (auto* l = self.list(); l && !l->tuple) return lookup(kList, name);
  return nullptr;
}

}  // namespace qm::support::tmpl
