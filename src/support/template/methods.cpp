// Methods of strings, lists and dicts, and the global functions.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <random>

#include "support/template/builtins.hpp"
#include "support/template/evaluator.hpp"
#include "support/template/pystr.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {

// Gives one slot per parameter: positional arguments fill the slots in order, then keywords go to
// the slot of their name. A parameter with no argument stays nullopt, so callers can tell an
// absent argument from None. For replace with the parameters old, new and count, the call ("a",
// count=1) gives {"a", nullopt, 1}, and it is the method that then refuses the missing second one.
std::expected<std::vector<std::optional<Value>>, std::string> bind(
    std::string_view function, Args& args, std::initializer_list<std::string_view> params) {
  std::vector<std::optional<Value>> out(params.size());
  // This has to come before the copy loop below, which writes to out by index and has just
  // params.size() slots.
  if (args.positional.size() > params.size())
    return std::unexpected(fmt::format("{}() takes at most {} argument(s) ({} given)", function,
                                       params.size(), args.positional.size()));
  for (std::size_t i = 0; i < args.positional.size(); ++i) out[i] = args.positional[i];
  for (auto& [k, v] : args.keyword) {
    auto it = std::find(params.begin(), params.end(), k);
    if (it == params.end())
      return std::unexpected(
          fmt::format("{}() got an unexpected keyword argument '{}'", function, k));
    auto& slot = out[static_cast<std::size_t>(it - params.begin())];
    // The slot may be taken by a positional argument or by an earlier keyword; either way the call
    // fails rather than letting the later value win.
    if (slot)
      return std::unexpected(
          fmt::format("{}() got multiple values for argument '{}'", function, k));
    slot = v;
  }
  return out;
}

// Text that is not ASCII goes to the full Unicode conversion, where the length may change. ASCII
// text is converted here byte for byte, so its length and its ASCII property carry over to the
// result without being worked out again.
Value change_case(const StrData& t, bool upper) {
  if (!t.ascii()) return Value((upper ? to_upper : to_lower)(t.bytes()));
  // A letter of the case changed flips bit 0x20, eight bytes at a time: for bytes below 0x80,
  // adding 0x80 - c sets a byte's top bit where it is at least c, with no carry between bytes.
  const std::string& in = t.bytes();
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  // The first letter of the case that is to be changed, so 'a' when making upper case; the last
  // one is 25 further on.
  const unsigned char from = upper ? 'a' : 'A';
  // For upper case the two addends per byte are 0x80 - 0x61 = 0x1F and 0x80 - 0x7B = 0x05. 'a'
  // (0x61) becomes 0x80 and 0x66, so just the first sum has its top bit set and it is a letter.
  // '{' (0x7B) becomes 0x9A and 0x80, both set, so it is not. The largest sum, 0x7F + 0x3F = 0xBE
  // when lowering, still fits its byte.
  const std::uint64_t at_least_first = kOnes * (0x80 - from);
  const std::uint64_t past_last = kOnes * (0x80 - (from + 26));
  std::string out;
  // Room as a text grown in a loop takes, so that one made again and again reuses blocks.
  out.reserve(room_for(in.size()));
  // The size is the text's: GCC 12's resize_and_overwrite may hand the operation a larger one.
  const std::size_t n = in.size();
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    std::size_t i = 0;
    // Written as i + 8 <= n so that a whole word is read only where eight bytes remain; the loop
    // after it takes the last zero to seven bytes.
    for (; i + 8 <= n; i += 8) {
      // Going through memcpy allows a text at any alignment. Byte order does not matter, since
      // each byte is treated by itself and written back the way it was read.
      std::uint64_t w;
      std::memcpy(&w, in.data() + i, 8);
      // Leaves 0x80 in each byte that is a letter of the case to change and 0 in the others.
      const std::uint64_t letters = (w + at_least_first) & ~(w + past_last) & (kOnes * 0x80);
      // 0x80 >> 2 is 0x20, the bit that tells the cases apart: 0x61 ^ 0x20 = 0x41. The shift stays
      // within the byte, so no neighbour is touched.
      w ^= letters >> 2;
      std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      // The subtraction wraps in an unsigned char, so one comparison tests both ends of the range:
      // with from = 'A', '@' gives 0xFF and '[' gives 26, and neither is below 26.
      p[i] = static_cast<char>(c ^ (static_cast<unsigned char>(c - from) < 26 ? 0x20 : 0));
    }
    return n;
  });
  return Value::measured(std::move(out), t.length(), true);
}

namespace {

// A method together with the value it was looked up on, as find_method makes it. It holds that
// value itself, so a template can keep the method in a variable and call it later.
struct BoundMethod final : Object {
  Value self;
  std::string name;
  MethodFn fn = nullptr;
  ~BoundMethod() override { release_held(*this); }
  // Hands over the value this object holds. A further Value member would have to be moved out here
  // as well.
  void release(std::vector<Value>& out) override { out.push_back(std::move(self)); }
  std::string type_name() const override { return "builtin_function_or_method"; }
  bool callable() const override { return true; }
  std::string str() const override {
    // The tmpl:: qualifier is needed, as the member type_name hides the free function of the same
    // name.
    return fmt::format("<built-in method {} of {} object>", name, tmpl::type_name(self));
  }
  // The result of each built-in method passes through within_limit here, whichever table the
  // method came from.
  Result call(Evaluator& ev, Args& args) override { return within_limit(fn(ev, self, args)); }
};

// For required string arguments: an absent one fails just as one of the wrong type does, and the
// message calls it "nothing".
std::expected<std::string, std::string> want_str(const std::optional<Value>& v,
                                                 std::string_view what) {
  if (!v || !v->string())
    return std::unexpected(
        fmt::format("{} must be str, not {}", what, v ? type_name(*v) : std::string("nothing")));
  return *v->string();
}

// Absent and None both come back as an empty inner optional, which is success; the outer expected
// fails only for a value of another type.
std::expected<std::optional<std::string>, std::string> opt_str(const std::optional<Value>& v) {
  if (!v || v->is_none()) return std::optional<std::string>();
  if (!v->string())
    return std::unexpected(fmt::format("must be str or None, not {}", type_name(*v)));
  return std::optional<std::string>(*v->string());
}

// An optional argument Python reads through __index__: None is no integer either.
std::expected<std::int64_t, std::string> opt_int(const std::optional<Value>& v, std::int64_t dflt) {
  if (!v) return dflt;
  auto i = as_int(*v);
  if (!i)
    return std::unexpected(
        fmt::format("'{}' object cannot be interpreted as an integer", type_name(*v)));
  return *i;
}

// More parts than this make a list past the memory budget, whatever their texts.
constexpr std::int64_t kMaxParts = static_cast<std::int64_t>(kMaxMemory / sizeof(Value));

// The parts of `self` as a list. A part that is the whole text is the text itself, as Python
// gives it, with no copy; the parts of an ASCII text are known to be ASCII.
Result str_list(const Value& self, const Views& parts) {
  // Tested before reserve, so that a list which is too long is refused without the memory for it
  // being taken.
  if (auto big = list_too_large(parts.size())) return std::unexpected(*big);
  const StrData& whole = *self.text();
  // ascii() is asked only of a text that is already measured; otherwise the parts are made without
  // any claim about their contents.
  const bool ascii = whole.measured() && whole.ascii();
  Values items;
  items.reserve(parts.size());
  for (auto p : parts) {
    // A part is a slice of the text, so an equal size is enough to know that it is the whole of
    // it.
    if (p.size() == whole.bytes().size())
      items.push_back(self);
    else if (ascii)
      items.push_back(Value::measured(std::string(p), p.size(), true));
    else
      items.emplace_back(p);
  }
  return Value::list(std::move(items));
}

// The shared body of title and capitalize. No parameter names are passed on for binding, so any
// argument at all is an error.
Result case_method(const Value& self, Args& args, std::string_view name,
                   std::string (*fn)(std::string_view)) {
  ARGS(name)
  return Value(fn(*self.string()));
}

Result m_upper(Evaluator&, const Value& self, Args& args) {
  ARGS("upper")
  return change_case(*self.text(), true);
}
Result m_lower(Evaluator&, const Value& self, Args& args) {
  ARGS("lower")
  return change_case(*self.text(), false);
}
Result m_title(Evaluator&, const Value& self, Args& args) {
  return case_method(self, args, "title", py_title);
}
Result m_capitalize(Evaluator&, const Value& self, Args& args) {
  return case_method(self, args, "capitalize", py_capitalize);
}

// The three strip methods differ in the ends that l and r select and in the name used in errors.
// An absent chars and None mean the same to py_strip.
Result strip_method(const Value& self, Args& args, std::string_view name, bool l, bool r) {
  ARGS(name, "chars")
  GET_OR_FAIL(chars, opt_str((*bound)[0]))
  const std::string_view kept = py_strip(*self.string(), *chars, l, r);
  // Nothing stripped is the same text.
  if (kept.size() == self.string()->size()) return self;
  return Value(kept);
}
Result m_strip(Evaluator&, const Value& self, Args& args) {
  return strip_method(self, args, "strip", true, true);
}
Result m_lstrip(Evaluator&, const Value& self, Args& args) {
  return strip_method(self, args, "lstrip", true, false);
}
Result m_rstrip(Evaluator&, const Value& self, Args& args) {
  return strip_method(self, args, "rstrip", false, true);
}

// Shared by split and rsplit: right selects the end that splitting starts from and the name used
// in errors. Without maxsplit the default of -1 means no limit, which most turns into kMaxParts,
// while a maxsplit of 2 is passed on as 2.
Result split_method(const Value& self, Args& args, bool right) {
  ARGS(right ? "rsplit" : "split", "sep", "maxsplit")
  GET_OR_FAIL(sep, opt_str((*bound)[0]))
  GET_OR_FAIL(max, opt_int((*bound)[1], -1))
  if (*sep && (*sep)->empty()) return std::unexpected(std::string("empty separator"));
  // Splitting stops where the list would pass the size limit in any case.
  const std::int64_t most = *max < 0 || *max > kMaxParts ? kMaxParts : *max;
  // kMaxParts splits give one part more than kMaxParts, so a text cut off by that limit is refused
  // by str_list and not returned with its tail unsplit.
  return str_list(self, py_split(*self.string(), *sep, most, right));
}
Result m_split(Evaluator&, const Value& self, Args& args) {
  return split_method(self, args, false);
}
Result m_rsplit(Evaluator&, const Value& self, Args& args) {
  return split_method(self, args, true);
}
Result m_splitlines(Evaluator&, const Value& self, Args& args) {
  ARGS("splitlines", "keepends")
  // Python reads keepends as an integer.
  if ((*bound)[0] && !as_int(*(*bound)[0]))
    return std::unexpected(
        fmt::format("'{}' object cannot be interpreted as an integer", type_name(*(*bound)[0])));
  // keepends has been checked to be readable as an integer and is then used just for its truth, so
  // 2 keeps the line ends as True does.
  return str_list(self, py_splitlines(*self.string(), (*bound)[0] && truthy(*(*bound)[0]),
                                      static_cast<std::size_t>(kMaxParts)));
}
// The argument types are checked before the early return, so a call with a count of 0 still fails
// when old or new is missing or no string. An absent count is -1, which replaces without limit.
Result m_replace(Evaluator&, const Value& self, Args& args) {
  ARGS("replace", "old", "new", "count")
  GET_OR_FAIL(old, want_str((*bound)[0], "replace() argument 1"))
  GET_OR_FAIL(repl, want_str((*bound)[1], "replace() argument 2"))
  GET_OR_FAIL(count, opt_int((*bound)[2], -1))
  // Python gives the text itself where nothing can change: no copy of a long one.
  if (*count == 0 || (old->empty() && repl->empty())) return self;
  // The size of the result is worked out from the lengths first, so an oversized text is refused
  // before it is built.
  if (auto big = replace_too_large(*self.string(), *old, *repl, *count))
    return std::unexpected(*big);
  return Value(py_replace(*self.string(), *old, *repl, *count));
}

// s[start:end] in code points, with the bounds Python's str methods take (None, or negative
// from the end); nullopt when start lies beyond end.
std::expected<std::optional<std::string_view>, std::string> sub_range(
    std::string_view s, const std::optional<Value>& from, const std::optional<Value>& to) {
  auto bound =
      [](const std::optional<Value>& v) -> std::expected<std::optional<std::int64_t>, std::string> {
    // None and an absent bound both come back empty; the caller then puts in 0 for the start and
    // the length for the end.
    if (!v || v->is_none()) return std::nullopt;
    if (auto i = as_int(*v)) return *i;
    return std::unexpected(
        std::string("slice indices must be integers or None or have an __index__ method"));
  };
  GET_OR_FAIL(a, bound(from))
  GET_OR_FAIL(b, bound(to))
  const auto n = static_cast<std::int64_t>(code_point_count(s));
  // For "hello" with start -3 and no end, n is 5, end is 5 and start becomes 2, giving "llo". A
  // start of -9 would become -4 and then 0.
  std::int64_t start = a->value_or(0), end = b->value_or(n);
  if (end > n) end = n;
  if (end < 0) end = std::max<std::int64_t>(end + n, 0);
  if (start < 0) start = std::max<std::int64_t>(start + n, 0);
  // start is not cut down to n as end is, so a start past the end of the text lands here. Equal
  // bounds give an empty part instead, and the difference shows: "abc".startswith("", 3) is true,
  // but with 4 it is false.
  if (start > end) return std::nullopt;
  // Code points differ in width, so the byte offset is found by decoding from the front. By now 0
  // <= start <= end <= n holds, so the decoding does not run past the text.
  auto byte = [&](std::int64_t cp) {
    std::size_t pos = 0;
    for (std::int64_t i = 0; i < cp; ++i) decode_utf8(s, pos);
    return pos;
  };
  const std::size_t first = byte(start);
  std::size_t last = first;
  // Continues from the start offset rather than from the front, so the text before the part is
  // decoded just once.
  for (std::int64_t i = start; i < end; ++i) decode_utf8(s, last);
  return s.substr(first, last - first);
}

// startswith/endswith take a string or a tuple of strings, then the bounds of the part tested.
Result affix_method(const Value& self, Args& args, bool start) {
  const std::string_view name = start ? "startswith" : "endswith";
  // Binding would accept prefix, start and end as keywords, so they have to be refused before it.
  if (!args.keyword.empty())
    return std::unexpected(fmt::format("{}() takes no keyword arguments", name));
  ARGS(name, "prefix", "start", "end")
  if (!(*bound)[0]) return std::unexpected(std::string("missing argument"));
  std::vector<std::string> options;
  // Just a tuple may hold several options; a plain list falls through to the type error below. An
  // empty tuple leaves no option, so the answer is false.
  if (auto* l = (*bound)[0]->list(); l && l->tuple) {
    for (const auto& v : l->items) {
      if (!v.string())
        return std::unexpected(std::string("tuple for startswith must only contain str"));
      options.push_back(*v.string());
    }
  } else if (auto* s = (*bound)[0]->string()) {
    options.push_back(*s);
  } else {
    return std::unexpected(
        fmt::format("must be str or a tuple of str, not {}", type_name(*(*bound)[0])));
  }
  GET_OR_FAIL(part, sub_range(*self.string(), (*bound)[1], (*bound)[2]))
  if (!*part) return Value(false);
  const std::string_view me = **part;
  // An empty option matches any part that exists, even an empty one; a part that does not exist
  // has already answered false above.
  for (const auto& o : options)
    if (start ? me.starts_with(o) : me.ends_with(o)) return Value(true);
  return Value(false);
}
Result m_startswith(Evaluator&, const Value& self, Args& args) {
  return affix_method(self, args, true);
}
Result m_endswith(Evaluator&, const Value& self, Args& args) {
  return affix_method(self, args, false);
}

// Stands in the tables of strings, lists and tuples alike, so it branches on the type of self.
// Lists and tuples compare their items by equal and take one argument, strings look for a
// substring within optional bounds.
Result m_count(Evaluator&, const Value& self, Args& args) {
  if (!args.keyword.empty())
    return std::unexpected(std::string("count() takes no keyword arguments"));
  if (auto* l = self.list()) {
    if (args.positional.size() != 1)
      return std::unexpected(std::string("count() takes exactly one argument"));
    return Value(static_cast<std::int64_t>(
        std::count_if(l->items.begin(), l->items.end(),
                      [&](const Value& v) { return equal(v, args.positional[0]); })));
  }
  ARGS("count", "x", "start", "end")
  GET_OR_FAIL(sub, want_str((*bound)[0], "count() argument"))
  GET_OR_FAIL(part, sub_range(*self.string(), (*bound)[1], (*bound)[2]))
  if (!*part) return Value(std::int64_t{0});
  const std::string_view s = **part;
  // An empty string is found before each code point and once at the end, so "abc" gives 4. The
  // search below could not count it: adding a size of zero would never move it on.
  if (sub->empty()) return Value(static_cast<std::int64_t>(code_point_count(s) + 1));
  std::int64_t n = 0;
  // The search goes on behind the match, so overlapping ones are not counted: "aaaa" holds "aa" at
  // 0 and 2, which makes 2.
  for (auto at = find_text(s, *sub); at != std::string::npos;
       at = find_text(s, *sub, at + sub->size()))
    ++n;
  return Value(n);
}
Result m_join(Evaluator&, const Value& self, Args& args) {
  ARGS("join", "iterable")
  if (!(*bound)[0]) return std::unexpected(std::string("join() takes exactly one argument"));
  auto items = iterate(*(*bound)[0]);
  if (!items) return std::unexpected(std::string("can only join an iterable"));
  std::string out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto* s = (*items)[i].string();
    if (!s)
      return std::unexpected(fmt::format("sequence item {}: expected str instance, {} found", i,
                                         type_name((*items)[i])));
    // The size is tested before each append, so a join that grows too large stops at the item that
    // would pass the limit.
    if (auto big = too_large(out.size() + self.string()->size() + s->size()))
      return std::unexpected(*big);
    // The separator goes in front of each item but the first, so one item comes out alone and an
    // empty iterable gives an empty text.
    if (i) out += *self.string();
    out += *s;
  }
  return Value(std::move(out));
}
// Takes any mix of positional and keyword arguments, so they go to str_format as they are, without
// being bound to parameter names.
Result m_format(Evaluator&, const Value& self, Args& args) {
  auto r = str_format(*self.string(), args);
  if (!r) return std::unexpected(r.error());
  return Value(std::move(*r));
}
// Pads with zeros behind a leading sign: "-7" with width 5 has length 2, so three zeros go in at
// position 1 and give "-0007". The width counts code points, while the size limit and the reserve
// count bytes.
Result m_zfill(Evaluator&, const Value& self, Args& args) {
  ARGS("zfill", "width")
  if (!(*bound)[0])
    return std::unexpected(std::string("zfill() takes exactly one argument (0 given)"));
  GET_OR_FAIL(width, opt_int((*bound)[0], 0))
  const StrData& t = *self.text();
  const auto len = static_cast<std::int64_t>(t.length());
  // Also covers a negative width, and makes sure that the number of zeros below is positive before
  // it becomes unsigned.
  if (*width <= len) return self;
  // The result is the text and its zeros.
  const auto zeros = static_cast<std::uint64_t>(*width - len);
  if (auto big = too_large(zeros + t.bytes().size())) return std::unexpected(*big);
  const std::string& s = t.bytes();
  // How many bytes stay in front of the zeros: 1 for a sign, else 0. The empty test guards the
  // read of s[0].
  const std::size_t at = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  std::string out;
  out.reserve(static_cast<std::size_t>(zeros) + s.size());
  out.append(s, 0, at);
  out.append(static_cast<std::size_t>(zeros), '0');
  out.append(s, at);
  // The length is the width by construction, and zeros are ASCII, so the result is ASCII exactly
  // when the text was.
  return Value::measured(std::move(out), static_cast<std::size_t>(*width), t.ascii());
}
// The shared body of center, ljust and rjust, which differ in the alignment character passed to
// py_pad and in the name used in errors.
Result pad_method(const Value& self, Args& args, std::string_view name, char align) {
  ARGS(name, "width", "fillchar")
  if (!(*bound)[0])
    return std::unexpected(fmt::format("{} expected at least 1 argument, got 0", name));
  GET_OR_FAIL(width, opt_int((*bound)[0], 0))
  std::string fill = " ";
  if ((*bound)[1]) {
    auto* f = (*bound)[1]->string();
    // Counted in code points, so a fill character of several bytes is accepted, while an empty
    // string and two letters are refused.
    if (!f || code_point_count(*f) != 1)
      return std::unexpected(std::string("The fill character must be exactly one character long"));
    fill = *f;
  }
  if (auto big = pad_too_large(*self.string(), *width, fill)) return std::unexpected(*big);
  return Value(py_pad(*self.string(), *width, align, fill));
}
Result m_center(Evaluator&, const Value& self, Args& args) {
  return pad_method(self, args, "center", '^');
}
Result m_ljust(Evaluator&, const Value& self, Args& args) {
  return pad_method(self, args, "ljust", '<');
}
Result m_rjust(Evaluator&, const Value& self, Args& args) {
  return pad_method(self, args, "rjust", '>');
}
// Splits at the first separator into three items: "a:b:c" at ":" gives "a", ":" and "b:c". Without
// a match the whole text comes first with two empty strings after it, so a template can unpack
// three values in either case.
Result m_partition(Evaluator&, const Value& self, Args& args) {
  ARGS("partition", "sep")
  GET_OR_FAIL(sep, want_str((*bound)[0], "partition() argument"))
  if (sep->empty()) return std::unexpected(std::string("empty separator"));
  const std::string& s = *self.string();
  const auto at = find_text(s, *sep);
  if (at == std::string::npos) return Value::list({Value(s), Value(""), Value("")}, true);
  return Value::list({Value(s.substr(0, at)), Value(*sep), Value(s.substr(at + sep->size()))},
                     true);
}

// The pairs are collected at the time of the call, so entries added to the dict later do not show
// up in a sequence already taken. keys and values work the same way; the SeqKind records which of
// the three it is.
Result m_items(Evaluator&, const Value& self, Args& args) {
  ARGS("items")
  Values out;
  out.reserve(self.dict()->size());
  for (const auto& [k, v] : self.dict()->items()) out.push_back(Value::list({k, v}, true));
  return Value::sequence(std::move(out), SeqKind::kDictItems);
}
Result m_keys(Evaluator&, const Value& self, Args& args) {
  ARGS("keys")
  Values out;
  out.reserve(self.dict()->size());
  for (const auto& kv : self.dict()->items()) out.push_back(kv.first);
  return Value::sequence(std::move(out), SeqKind::kDictKeys);
}
Result m_values(Evaluator&, const Value& self, Args& args) {
  ARGS("values")
  Values out;
  out.reserve(self.dict()->size());
  for (const auto& kv : self.dict()->items()) out.push_back(kv.second);
  return Value::sequence(std::move(out), SeqKind::kDictValues);
}
Result m_get(Evaluator&, const Value& self, Args& args) {
  if (!args.keyword.empty())
    return std::unexpected(std::string("get() takes no keyword arguments"));
  ARGS("get", "key", "default")
  if (!(*bound)[0]) return std::unexpected(std::string("get expected at least 1 argument, got 0"));
  // Comes before the lookup, so that a key which cannot be hashed is an error and not a miss
  // answered with the default.
  GET_OR_FAIL(ok, hashable(*(*bound)[0]))
  if (auto* v = self.dict()->find(*(*bound)[0])) return *v;
  // A default that was given is returned even if it is None; leaving it out gives None too.
  return (*bound)[1] ? *(*bound)[1] : Value::none();
}
Result m_append(Evaluator&, const Value& self, Args& args) {
  ARGS("append", "object")
  if (!(*bound)[0]) return std::unexpected(std::string("append() takes exactly one argument"));
  // Takes the list through the pointer held in self, so the append is seen by whoever shares the
  // list, even though self is const.
  auto& list = *std::get<ListPtr>(self.data);
  // Refuses a value that is this list or has it somewhere inside. The test comes before push_back,
  // so a refused append leaves the list as it was.
  if (contains(*(*bound)[0], &list)) return std::unexpected(std::string(kHoldsItself));
  list.items.push_back(*(*bound)[0]);
  return Value::none();
}
Result m_index(Evaluator&, const Value& self, Args& args) {
  if (!args.keyword.empty())
    return std::unexpected(std::string("index() takes no keyword arguments"));
  ARGS("index", "value", "start", "stop")
  if (!(*bound)[0]) return std::unexpected(std::string("index expected at least 1 argument"));
  const auto& items = self.list()->items;
  // start and stop as slice bounds: negative from the end, then kept within the list.
  const auto n = static_cast<std::int64_t>(items.size());
  // Holds start and stop, preset to the whole list for bounds that are absent. In a list of 5, a
  // start of -2 becomes 3 and a stop of 9 becomes 5, so the loop below stays within the items.
  std::int64_t range[2] = {0, n};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& b = (*bound)[k + 1];
    if (!b) continue;
    auto i = as_int(*b);
    if (!i)
      return std::unexpected(
          std::string("slice indices must be integers or have an __index__ method"));
    range[k] = *i < 0 ? std::max<std::int64_t>(*i + n, 0) : std::min(*i, n);
  }
  // The index returned counts from the front of the list, not from start. With start at or past
  // stop the loop does not run, and the value is reported as not in the list.
  for (std::int64_t i = range[0]; i < range[1]; ++i)
    if (equal(items[static_cast<std::size_t>(i)], *(*bound)[0])) return Value(i);
  return std::unexpected(fmt::format("{} is not in list", repr(*(*bound)[0])));
}

struct MethodEntry {
  std::string_view name;
  MethodFn fn;
};

// The names a template can call on a string. A new method needs its entry here; find_method turns
// to find_more_method for names it does not find in these tables.
constexpr MethodEntry kStringMethods[] = {
    {"upper", m_upper},           {"lower", m_lower},     {"title", m_title},
    {"capitalize", m_capitalize}, {"strip", m_strip},     {"lstrip", m_lstrip},
    {"rstrip", m_rstrip},         {"split", m_split},     {"rsplit", m_rsplit},
    {"splitlines", m_splitlines}, {"replace", m_replace}, {"startswith", m_startswith},
    {"endswith", m_endswith},     {"count", m_count},     {"join", m_join},
    {"format", m_format},         {"zfill", m_zfill},     {"center", m_center},
    {"ljust", m_ljust},           {"rjust", m_rjust},     {"partition", m_partition},
};
constexpr MethodEntry kDictMethods[] = {
    {"items", m_items}, {"keys", m_keys}, {"values", m_values}, {"get", m_get}};
constexpr MethodEntry kListMethods[] = {
    {"append", m_append}, {"index", m_index}, {"count", m_count}};
// ---- numbers (bool counts as int, as in Python)

std::expected<void, std::string> no_arguments(std::string_view name, const Args& args) {
  const std::size_t n = args.positional.size() + args.keyword.size();
  if (!args.keyword.empty())
    return std::unexpected(fmt::format("{}() takes no keyword arguments", name));
  if (n) return std::unexpected(fmt::format("{}() takes no arguments ({} given)", name, n));
  return {};
}

// Real numbers are their own conjugate. A bool is read through as_int and so comes back as an
// integer: True gives 1.
Result m_conjugate(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(ok, no_arguments("conjugate", args))
  if (auto* d = std::get_if<double>(&self.data)) return Value(*d);
  return Value(*as_int(self));
}

Result m_bit_length(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(ok, no_arguments("bit_length", args))
  const std::int64_t i = *as_int(self);
  // Negated as an unsigned number, since the smallest 64-bit integer has no positive counterpart.
  // -5 becomes 5, binary 101, and gives 3; the smallest integer gives 64 and zero gives 0.
  const std::uint64_t magnitude =
      i < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  return Value(static_cast<std::int64_t>(std::bit_width(magnitude)));
}

Result m_is_integer(Evaluator&, const Value& self, Args& args) {
  GET_OR_FAIL(ok, no_arguments("is_integer", args))
  const double d = std::get<double>(self.data);
  // Infinity equals its own trunc, so the finite test is what keeps it from counting as an
  // integer.
  return Value(std::isfinite(d) && d == std::trunc(d));
}

constexpr MethodEntry kIntMethods[] = {{"conjugate", m_conjugate}, {"bit_length", m_bit_length}};
constexpr MethodEntry kFloatMethods[] = {{"conjugate", m_conjugate}, {"is_integer", m_is_integer}};

// Tuples share index and count with lists but have no append, which keeps their items fixed for
// templates.
constexpr MethodEntry kTupleMethods[] = {{"index", m_index}, {"count", m_count}};

// The array size is deduced, so the tables need no count kept beside them. A null result is not an
// error: it sends find_method on to find_more_method.
template <std::size_t N>
MethodFn lookup(const MethodEntry (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.fn;
  return nullptr;
}

// ---- global functions

struct Function final : Object {
  std::string name;
  // Besides being called, this pointer tells is_range which function the object stands for.
  Result (*fn)(Evaluator&, Args&) = nullptr;
  std::string type_name() const override { return "function"; }
  bool callable() const override { return true; }
  std::string str() const override { return fmt::format("<function {}>", name); }
  Result call(Evaluator& ev, Args& args) override { return fn(ev, args); }
  // `dict` is Python's type, whose class method fromkeys makes a dict.
  Value attr(std::string_view attr_name) const override {
    // An empty dict serves as the receiver, as the method needs a dict to be looked up on.
    // kDictMethods has no fromkeys, so the lookup ends in find_more_method.
    if (name == "dict" && attr_name == "fromkeys")
      if (auto m = find_method(Value::dict(DictData()), attr_name)) return std::move(*m);
    return Object::attr(attr_name);
  }
};

}  // namespace

// Works out start, step and number of elements without making any, so that callers can test the
// count before they take memory.
std::expected<IntRange, std::string> range_of(const Args& args) {
  if (!args.keyword.empty())
    return std::unexpected(std::string("range() takes no keyword arguments"));
  std::int64_t n[3] = {};
  // The types are checked for all arguments before their number, so four arguments with a string
  // among them report the string. The test k < 3 keeps a surplus argument from being written past
  // the array.
  for (std::size_t k = 0; k < args.positional.size(); ++k) {
    const Value& v = args.positional[k];
    auto i = as_int(v);
    if (!i)
      return std::unexpected(
          fmt::format("'{}' object cannot be interpreted as an integer", type_name(v)));
    if (k < 3) n[k] = *i;
  }
  if (args.positional.empty() || args.positional.size() > 3)
    return std::unexpected(
        fmt::format("range expected 1 to 3 arguments, got {}", args.positional.size()));
  std::int64_t start = 0, stop = 0, step = 1;
  if (args.positional.size() == 1) {
    stop = n[0];
  } else {
    start = n[0];
    stop = n[1];
    if (args.positional.size() == 3) step = n[2];
  }
  if (step == 0) return std::unexpected(std::string("range() arg 3 must not be zero"));
  // The length is worked out in 128 bits, where no step can overflow.
  const __int128 span = step > 0 ? __int128{stop} - start : __int128{start} - stop;
  const __int128 by = step > 0 ? __int128{step} : -__int128{step};
  // The distance divided by the step, rounded up. range(0, 10, 3) has span 10 and gives 9 / 3 + 1
  // = 4 elements: 0, 3, 6, 9. range(10, 0, -4) gives 9 / 4 + 1 = 3: 10, 6, 2. A span of zero or
  // less is an empty range, and the widest possible one still fits 64 unsigned bits.
  const auto count = static_cast<std::uint64_t>(span <= 0 ? 0 : (span - 1) / by + 1);
  return IntRange{start, step, count};
}

namespace {

// Makes a real list of all the numbers, so the count is held against the list limit before
// reserve.
Result g_range(Evaluator&, Args& args) {
  GET_OR_FAIL(r, range_of(args))
  if (auto big = list_too_large(r->count)) return std::unexpected(*big);
  Values items;
  items.reserve(r->count);
  for (std::uint64_t k = 0; k < r->count; ++k) items.emplace_back(r->at(k));
  return Value::list(std::move(items));
}

Result g_dict(Evaluator&, Args& args) {
  DictData d;
  if (args.positional.size() > 1)
    return std::unexpected(
        fmt::format("dict expected at most 1 argument, got {}", args.positional.size()));
  if (!args.positional.empty()) {
    const Value& src = args.positional[0];
    // Python asks the argument for `keys` first, which an undefined value refuses.
    if (src.is_undefined()) return std::unexpected(undefined_message(src));
    if (auto* sd = src.dict()) {
      // A copy, so that the keywords put in below do not change the dict that was passed.
      d = *sd;
    } else {
      auto items = iterate(src);
      if (!items) return std::unexpected(items.error());
      d.reserve(items->size());
      for (const auto& item : *items) {
        // Each element has to be a list or tuple of exactly two items, the key and the value.
        auto* pair = item.list();
        if (!pair || pair->items.size() != 2)
          return std::unexpected(
              std::string("dictionary update sequence element has wrong length"));
        GET_OR_FAIL(ok, hashable(pair->items[0]))
        d.put(pair->items[0], pair->items[1]);
      }
    }
  }
  // Keywords go in last, after the entries taken from the positional argument.
  for (auto& [k, v] : args.keyword) d.put(Value(k), v);
  return Value::dict(std::move(d));
}

struct Namespace final : Object {
  DictData attrs;
  void release(std::vector<Value>& out) override {
    for (auto& [k, v] : attrs.release()) {
      out.push_back(std::move(k));
      out.push_back(std::move(v));
    }
    // The pairs have been moved from, so they are cleared away and no emptied entry can be found
    // afterwards.
    attrs.clear();
  }
  std::string type_name() const override { return "Namespace"; }
  Value attr(std::string_view name) const override {
    // Attributes set by the template come first and hide whatever Object::attr would answer for
    // the same name.
    if (auto* v = attrs.find(name)) return *v;
    return Object::attr(name);
  }
  // Accepts any name, creating the attribute if it is new, so assignment to a namespace does not
  // fail here.
  bool set_attr(std::string_view name, Value v) override {
    attrs.put(Value(std::string(name)), std::move(v));
    return true;
  }
  // The free function str has to be named with tmpl::, as the member being defined hides it.
  std::string str() const override { return "<Namespace " + tmpl::str(Value::dict(attrs)) + ">"; }
  const DictData* members() const override { return &attrs; }
};

// Leaves the arguments to g_dict, so a namespace takes the same ones as dict: a mapping or pairs,
// then keywords. Errors come back from there unchanged and speak of dict.
Result g_namespace(Evaluator& ev, Args& args) {
  auto d = g_dict(ev, args);
  if (!d) return d;
  auto ns = make_charged<Namespace>();
  ns->attrs = *d->dict();
  return Value::of(ns);
}

// Goes round its items. g_cycler refuses an empty list, which the indexing by pos and the modulo
// by the size rely on. It shares itself through enable_shared_from_this, so that a method taken
// from it keeps it alive.
struct Cycler final : Object, std::enable_shared_from_this<Cycler> {
  Values items;
  // The index of the item that current shows and that the following call of next returns.
  std::size_t pos = 0;
  ~Cycler() override { release_held(*this); }
  void release(std::vector<Value>& out) override {
    std::move(items.begin(), items.end(), std::back_inserter(out));
    items.clear();
  }
  std::string type_name() const override { return "Cycler"; }
  Value attr(std::string_view name) const override;
};

// The next or reset method of a cycler. It shares the cycler rather than copying it, so all
// methods taken from one cycler move the same position.
struct CyclerMethod final : Object {
  std::shared_ptr<Cycler> cycler;
  bool reset = false;
  void release(std::vector<Value>& out) override { out.push_back(Value::of(std::move(cycler))); }
  std::string type_name() const override { return "method"; }
  bool callable() const override { return true; }
  Result call(Evaluator&, Args& args) override {
    if (!args.positional.empty() || !args.keyword.empty())
      return std::unexpected(std::string("takes no arguments"));
    if (reset) {
      cycler->pos = 0;
      return Value::none();
    }
    // The item is taken before the position moves on, so the first call returns the first item.
    // With items a and b the calls give a, b, a: pos goes 0, 1, and back to 0 through the modulo.
    Value v = cycler->items[cycler->pos];
    cycler->pos = (cycler->pos + 1) % cycler->items.size();
    return v;
  }
};

// Defined down here because it creates a CyclerMethod, whose full type has to be known.
Value Cycler::attr(std::string_view name) const {
  // A plain value, not a method: reading it does not advance the cycler.
  if (name == "current") return items[pos];
  if (name == "next" || name == "reset") {
    auto m = make_charged<CyclerMethod>();
    // attr is const, so shared_from_this gives a pointer to const here, but the method has to
    // change pos. The cycler must already be owned by a shared_ptr for this to work.
    m->cycler = std::const_pointer_cast<Cycler>(shared_from_this());
    m->reset = name == "reset";
    return Value::of(m);
  }
  return Object::attr(name);
}

Result g_cycler(Evaluator&, Args& args) {
  if (!args.keyword.empty())
    return std::unexpected(std::string("cycler() takes no keyword arguments"));
  if (args.positional.empty())
    return std::unexpected(std::string("at least one item has to be provided"));
  auto c = make_charged<Cycler>();
  c->items = args.positional;
  return Value::of(c);
}

// Returns an empty string on its first call and the separator from then on. A loop can so call it
// before each item and get separators just between them.
struct Joiner final : Object {
  std::string sep;
  bool used = false;
  std::string type_name() const override { return "Joiner"; }
  bool callable() const override { return true; }
  Result call(Evaluator&, Args&) override {
    if (!used) {
      used = true;
      return Value("");
    }
    return Value(sep);
  }
};

Result g_joiner(Evaluator&, Args& args) {
  ARGS("joiner", "sep")
  auto j = make_charged<Joiner>();
  // Any value may be the separator; it is converted to text once, when the joiner is made.
  j->sep = (*bound)[0] ? str(*(*bound)[0]) : ", ";
  return Value::of(j);
}

// Python's randrange(lo, hi) for lipsum's bounds: integers, or floats with no fraction.
std::expected<std::int64_t, std::string> randrange(const Value& lo, const Value& hi) {
  auto whole = [](const Value& v) -> std::expected<std::int64_t, std::string> {
    if (auto i = as_int(v)) return *i;
    // The size test keeps the cast within 64 bits, as a larger double would be undefined there,
    // and it stops infinity too. NaN fails the floor comparison. 20.0 is read as 20, while 20.5 is
    // refused.
    if (auto* d = std::get_if<double>(&v.data); d && std::floor(*d) == *d && std::fabs(*d) < 9.2e18)
      return static_cast<std::int64_t>(*d);
    return std::unexpected(fmt::format("non-integer arg 1 for randrange(), not {}", type_name(v)));
  };
  GET_OR_FAIL(a, whole(lo))
  GET_OR_FAIL(b, whole(hi))
  if (*a >= *b)
    return std::unexpected(
        fmt::format("empty range for randrange() ({}, {}, {})", *a, *b, *b - *a));
  // The upper bound is not included: 20 and 100 give 20 to 99. The width is taken in unsigned
  // numbers, as the distance between two 64-bit integers can exceed the signed range, and the test
  // above has made sure it is not zero.
  return *a + static_cast<std::int64_t>(
                  random_below(static_cast<std::uint64_t>(*b) - static_cast<std::uint64_t>(*a)));
}

// Paragraphs of random words: sentences of 10 to 20 words, a comma after 3 to 8.
Result g_lipsum(Evaluator&, Args& args) {
  ARGS("generate_lorem_ipsum", "n", "html", "min", "max")
  static constexpr std::string_view kWords[] = {
      "a",          "ac",          "accumsan",     "ad",           "adipiscing",  "aenean",
      "aliquam",    "aliquet",     "amet",         "ante",         "aptent",      "arcu",
      "at",         "auctor",      "augue",        "bibendum",     "blandit",     "class",
      "commodo",    "condimentum", "congue",       "consectetuer", "consequat",   "conubia",
      "convallis",  "cras",        "cubilia",      "cum",          "curabitur",   "curae",
      "cursus",     "dapibus",     "diam",         "dictum",       "dictumst",    "dignissim",
      "dis",        "dolor",       "donec",        "dui",          "duis",        "egestas",
      "eget",       "eleifend",    "elementum",    "elit",         "enim",        "erat",
      "eros",       "est",         "et",           "etiam",        "eu",          "euismod",
      "facilisi",   "facilisis",   "fames",        "faucibus",     "felis",       "fermentum",
      "feugiat",    "fringilla",   "fusce",        "gravida",      "habitant",    "habitasse",
      "hac",        "hendrerit",   "hymenaeos",    "iaculis",      "id",          "imperdiet",
      "in",         "inceptos",    "integer",      "interdum",     "ipsum",       "justo",
      "lacinia",    "lacus",       "laoreet",      "lectus",       "leo",         "libero",
      "ligula",     "litora",      "lobortis",     "lorem",        "luctus",      "maecenas",
      "magna",      "magnis",      "malesuada",    "massa",        "mattis",      "mauris",
      "metus",      "mi",          "molestie",     "mollis",       "montes",      "morbi",
      "mus",        "nam",         "nascetur",     "natoque",      "nec",         "neque",
      "netus",      "nibh",        "nisi",         "nisl",         "non",         "nonummy",
      "nostra",     "nulla",       "nullam",       "nunc",         "odio",        "orci",
      "ornare",     "parturient",  "pede",         "pellentesque", "penatibus",   "per",
      "pharetra",   "phasellus",   "placerat",     "platea",       "porta",       "porttitor",
      "posuere",    "potenti",     "praesent",     "pretium",      "primis",      "proin",
      "pulvinar",   "purus",       "quam",         "quis",         "quisque",     "rhoncus",
      "ridiculus",  "risus",       "rutrum",       "sagittis",     "sapien",      "scelerisque",
      "sed",        "sem",         "semper",       "senectus",     "sit",         "sociis",
      "sociosqu",   "sodales",     "sollicitudin", "suscipit",     "suspendisse", "taciti",
      "tellus",     "tempor",      "tempus",       "tincidunt",    "torquent",    "tortor",
      "tristique",  "turpis",      "ullamcorper",  "ultrices",     "ultricies",   "urna",
      "ut",         "varius",      "vehicula",     "vel",          "velit",       "venenatis",
      "vestibulum", "vitae",       "vivamus",      "viverra",      "volutpat",    "vulputate"};
  const auto& b = *bound;
  const Value n = b[0] ? *b[0] : Value(std::int64_t{5});
  const bool html = b[1] ? truthy(*b[1]) : true;
  const Value lo = b[2] ? *b[2] : Value(std::int64_t{20}),
              hi = b[3] ? *b[3] : Value(std::int64_t{100});
  // A count of zero or below passes this check and gives an empty text, since the loop over
  // paragraphs does not run.
  auto count = as_int(n);
  if (!count)
    return std::unexpected(
        fmt::format("'{}' object cannot be interpreted as an integer", type_name(n)));
  // hi is not included, so pick(3, 8) gives 3 to 7 and pick(10, 20) gives 10 to 19.
  auto pick = [](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(random_below(static_cast<std::uint64_t>(hi - lo)));
  };
  std::string out;
  for (std::int64_t k = 0; k < *count; ++k) {
    // Draws a new number of words for each paragraph. The bounds min and max are checked here,
    // inside the loop, so with no paragraphs to make they are not looked at.
    GET_OR_FAIL(words, randrange(lo, hi))
    std::string p;
    std::string_view last;
    bool capital = true;
    std::int64_t last_comma = 0, last_fullstop = 0;
    for (std::int64_t idx = 0; idx < *words; ++idx) {
      std::string_view w;
      // Draws again until the word differs from the one before it. last starts out empty, so the
      // first word of a paragraph is accepted at once.
      do w = kWords[random_below(std::size(kWords))];
      while (w == last);
      last = w;
      std::string word(w);
      // Works because the words in the table begin with a lower-case ASCII letter.
      if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A'), capital = false;
      // A new distance is drawn for each word. From last_comma = 0 the first comma can come at
      // index 4, as 4 - 3 > 0, and comes at index 8 at the latest, as 8 - 7 > 0.
      if (idx - pick(3, 8) > last_comma) {
        last_comma = idx;
        // Each comma pushes the coming full stop two words further away.
        last_fullstop += 2;
        word += ',';
      }
      if (idx - pick(10, 20) > last_fullstop) {
        // Both marks are counted from here again, so no comma follows closely upon the start of
        // the new sentence.
        last_comma = last_fullstop = idx;
        word += '.';
        capital = true;
      }
      // Tested for each word, with one byte for the space before it, so that a huge max ends in an
      // error while the paragraph is still small enough.
      if (auto big = too_large(out.size() + p.size() + word.size() + 1))
        return std::unexpected(*big);
      if (!p.empty()) p += ' ';
      p += word;
    }
    // Makes the paragraph end in a full stop whatever its last word carried. A paragraph drawn
    // with no words at all becomes a lone full stop.
    if (p.ends_with(','))
      p.back() = '.';
    else if (!p.ends_with('.'))
      p += '.';
    // The 9 leaves room for the tags and the line break, which take 8 bytes with html and 2
    // without.
    if (auto big = too_large(out.size() + p.size() + 9)) return std::unexpected(*big);
    // HTML paragraphs are parted by one line break, plain ones by a blank line; nothing goes
    // before the first.
    if (k) out += html ? "\n" : "\n\n";
    out += html ? "<p>" + p + "</p>" : p;
  }
  return Value(std::move(out));
}

struct GlobalEntry {
  std::string_view name;
  Result (*fn)(Evaluator&, Args&);
};
// The functions that find_global can give to a template; a new one needs its entry here.
constexpr GlobalEntry kGlobals[] = {{"range", g_range},         {"dict", g_dict},
                                    {"namespace", g_namespace}, {"cycler", g_cycler},
                                    {"joiner", g_joiner},       {"lipsum", g_lipsum}};

}  // namespace

// The type of self picks one table, and a name missing there is still offered to find_more_method.
// nullopt means that neither knows the name. Each successful lookup makes a new BoundMethod with
// its own copy of self.
std::optional<Value> find_method(const Value& self, std::string_view name) {
  MethodFn fn = nullptr;
  if (self.string())
    fn = lookup(kStringMethods, name);
  else if (self.dict())
    fn = lookup(kDictMethods, name);
  else if (auto* l = self.list())
    fn = l->tuple ? lookup(kTupleMethods, name) : lookup(kListMethods, name);
  else if (std::holds_alternative<double>(self.data))
    fn = lookup(kFloatMethods, name);
  else if (as_int(self))
    fn = lookup(kIntMethods, name);
  if (!fn) fn = find_more_method(self, name);
  if (!fn) return std::nullopt;
  auto m = make_charged<BoundMethod>();
  m->self = self;
  m->name = std::string(name);
  m->fn = fn;
  return Value::of(m);
}

// Attributes that are plain values, unlike conjugate, which has to be called. An integer is its
// own numerator over 1; a float has just real and imag, so numerator gives nullopt for it.
std::optional<Value> number_attr(const Value& self, std::string_view name) {
  if (auto* d = std::get_if<double>(&self.data)) {
    if (name == "real") return Value(*d);
    if (name == "imag") return Value(0.0);
  } else if (auto i = as_int(self)) {
    if (name == "real" || name == "numerator") return Value(*i);
    if (name == "imag") return Value(std::int64_t{0});
    if (name == "denominator") return Value(std::int64_t{1});
  }
  return std::nullopt;
}

// Gives 0 to n - 1, as the distribution includes both of its bounds. n must not be zero, where n -
// 1 would wrap to the largest number; randrange tests its bounds for this before it calls.
std::uint64_t random_below(std::uint64_t n) {
  // One engine for each thread, seeded when the thread first gets here, so threads share no state
  // and need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine);
}

bool is_range(const Value& v) {
  // A value that holds no object gives a null pointer, which dynamic_cast passes on as null, so
  // the answer is false.
  const auto* f = dynamic_cast<const Function*>(v.object());
  // Compares the function pointer and not the object, because find_global makes a new Function
  // each time it is asked for range.
  return f && f->fn == g_range;
}

std::optional<Value> find_global(std::string_view name) {
  for (const auto& g : kGlobals) {
    if (g.name != name) continue;
    auto f = make_charged<Function>();
    f->name = std::string(name);
    f->fn = g.fn;
    return Value::of(f);
  }
  // An unknown name is no error here; what to make of it is left to the caller.
  return std::nullopt;
}

}  // namespace qm::support::tmpl
