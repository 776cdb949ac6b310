#include "support/template/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {

namespace {

// Moves the containers and objects only `v` holds into `pending`, leaving `v` without them.
void detach(Value& v, std::vector<Value>& pending) {
  if (auto* l = std::get_if<ListPtr>(&v.data); l && l->use_count() == 1)
    pending.push_back(std::move(v));
  else if (auto* d = std::get_if<DictPtr>(&v.data); d && d->use_count() == 1)
    pending.push_back(std::move(v));
  else if (auto* o = std::get_if<ObjectPtr>(&v.data); o && o->use_count() == 1)
    pending.push_back(std::move(v));
  v = Value::none();
}

void free_nested(std::vector<Value>& pending) {
  std::vector<Value> held;
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    if (auto* l = std::get_if<ListPtr>(&v.data)) {
      for (auto& x : (*l)->items) detach(x, pending);
    } else if (auto* d = std::get_if<DictPtr>(&v.data)) {
      for (auto& [k, x] : (*d)->items) {
        detach(k, pending);
        detach(x, pending);
      }
    } else if (auto* o = std::get_if<ObjectPtr>(&v.data)) {
      (*o)->release(held);
      for (auto& x : held) detach(x, pending);
      held.clear();
    }
  }
}

// Printing and comparing recurse into nested containers; deeper than this they fail.
constexpr int kMaxNesting = 200;
thread_local int nesting = 0;
thread_local std::optional<std::string> fault;
thread_local std::uint64_t work = 0;

void set_fault(std::string message) {
  if (!fault) fault = std::move(message);
}

struct Nested {
  Nested() { ++nesting; }
  ~Nested() { --nesting; }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
  bool too_deep() const { return nesting > kMaxNesting; }
};

// Counts `steps` of comparing against the budget; false once it is spent.
bool spend(std::uint64_t steps) {
  work += steps;
  if (work <= kMaxCompareWork) return true;
  set_fault(fmt::format("comparison too costly (over {} steps)", kMaxCompareWork));
  return false;
}

// The budget is for values nested in others, where shared parts make the work exponential:
// the items of the outermost lists compared (a sort's keys, a flat list's items) cost time
// linear in their number and are not counted.
bool spend_nested(std::uint64_t steps) {
  return nesting <= 1 || spend(steps);
}

}  // namespace

std::optional<std::string> take_fault() {
  return std::exchange(fault, std::nullopt);
}
bool has_fault() {
  return fault.has_value();
}
void reset_work() {
  work = 0;
}

void release_held(Object& o) {
  std::vector<Value> held, pending;
  o.release(held);
  for (auto& x : held) detach(x, pending);
  free_nested(pending);
}

ListData::~ListData() {
  std::vector<Value> pending;
  for (auto& x : items) detach(x, pending);
  free_nested(pending);
}

DictData::~DictData() {
  std::vector<Value> pending;
  for (auto& [k, x] : items) {
    detach(k, pending);
    detach(x, pending);
  }
  free_nested(pending);
}

namespace {
// Below this many items a scan is as quick as hashing, and needs no index.
constexpr std::size_t kIndexFrom = 8;
}  // namespace

std::size_t DictData::slot(const Value& key, std::size_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const auto& [at, h] = index_[i];
    if (at == 0 || (h == hash && equal(items[at - 1].first, key))) return i;
  }
}

void DictData::index(std::size_t at, std::size_t hash) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i].first != 0) i = (i + 1) & mask;
  index_[i] = {at + 1, hash};
}

std::optional<std::size_t> DictData::position(const Value& key) const {
  // Hashes are compared first here too, so that a small dict and a large one agree.
  if (items.size() < kIndexFrom) {
    const std::size_t hash = hash_value(key);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (hash_value(items[i].first) == hash && equal(items[i].first, key)) return i;
    return std::nullopt;
  }
  // Built afresh when missing, or when the items changed behind the index's back.
  if (indexed_ != items.size() || index_.empty()) {
    std::size_t size = 16;
    while (size < items.size() * 2) size *= 2;
    index_.assign(size, {0, 0});
    for (std::size_t i = 0; i < items.size(); ++i) index(i, hash_value(items[i].first));
    indexed_ = items.size();
  }
  const std::size_t at = index_[slot(key, hash_value(key))].first;
  if (at == 0) return std::nullopt;
  return at - 1;
}

const Value* DictData::find(const Value& key) const {
  auto at = position(key);
  return at ? &items[*at].second : nullptr;
}

void DictData::put(Value key, Value value) {
  if (auto at = position(key)) {
    items[*at].second = std::move(value);
    return;
  }
  items.emplace_back(std::move(key), std::move(value));
  // An index in step takes the new item; past half full it is left to be built larger.
  if (!index_.empty() && indexed_ + 1 == items.size() && items.size() * 2 <= index_.size()) {
    index(items.size() - 1, hash_value(items.back().first));
    indexed_ = items.size();
  }
}

void DictData::erase(std::size_t at) {
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
  index_.clear();
}

void DictData::clear() {
  items.clear();
  index_.clear();
}

Value Value::list(std::vector<Value> items, bool tuple) {
  auto l = std::make_shared<ListData>();
  l->items = std::move(items);
  l->tuple = tuple;
  return Value(Data(std::move(l)));
}

Value Value::sequence(std::vector<Value> items, std::string_view kind) {
  auto l = std::make_shared<ListData>();
  l->items = std::move(items);
  l->kind = kind;
  return Value(Data(std::move(l)));
}

Value Value::dict(DictData d) {
  return Value(Data(std::make_shared<DictData>(std::move(d))));
}

const ListData* Value::list() const {
  auto* p = std::get_if<ListPtr>(&data);
  return p ? p->get() : nullptr;
}
const DictData* Value::dict() const {
  auto* p = std::get_if<DictPtr>(&data);
  return p ? p->get() : nullptr;
}
Object* Value::object() const {
  auto* p = std::get_if<ObjectPtr>(&data);
  return p ? p->get() : nullptr;
}

Value Object::attr(std::string_view name) const {
  return Value::undefined(fmt::format("'{}' has no attribute '{}'", type_name(), name));
}
Result Object::call(Evaluator&, Args&) {
  return std::unexpected(fmt::format("'{}' object is not callable", type_name()));
}
std::string Object::str() const {
  return fmt::format("<{} object>", type_name());
}

std::string type_name(const Value& v) {
  switch (v.data.index()) {
    case 0:
      return "Undefined";
    case 1:
      return "NoneType";
    case 2:
      return "bool";
    case 3:
      return "int";
    case 4:
      return "float";
    case 5:
      return "str";
    case 6:
      if (!v.list()->kind.empty()) return std::string(v.list()->kind);
      return v.list()->tuple ? "tuple" : "list";
    case 7:
      return "dict";
    default:
      return v.object()->type_name();
  }
}

std::optional<std::int64_t> as_int(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.data)) return *b ? 1 : 0;
  if (auto* i = std::get_if<std::int64_t>(&v.data)) return *i;
  return std::nullopt;
}
std::optional<double> as_number(const Value& v) {
  if (auto i = as_int(v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v.data)) return *d;
  return std::nullopt;
}

bool truthy(const Value& v) {
  switch (v.data.index()) {
    case 0:
    case 1:
      return false;
    case 2:
      return std::get<bool>(v.data);
    case 3:
      return std::get<std::int64_t>(v.data) != 0;
    case 4:
      return std::get<double>(v.data) != 0;
    case 5:
      return !v.string()->empty();
    case 6:
      // An iterator has no length: it is true even when it would give nothing.
      return v.list()->iterator() || !v.list()->items.empty();
    case 7:
      return !v.dict()->items.empty();
    default:
      return true;
  }
}

bool equal(const Value& a, const Value& b) {
  const Nested guard;
  if (fault) return false;
  if (guard.too_deep()) {
    set_fault("maximum recursion depth exceeded in comparison");
    return false;
  }
  if (auto x = as_number(a)) {
    auto y = as_number(b);
    if (!y) return false;
    auto xi = as_int(a), yi = as_int(b);
    if (xi && yi) return *xi == *yi;
    return *x == *y;
  }
  if (a.data.index() != b.data.index()) return false;
  if (a.is_undefined() || a.is_none()) return true;
  if (auto* s = a.string()) return *s == *b.string();
  if (auto* l = a.list()) {
    const auto* r = b.list();
    if (l == r) return true;
    if (l->kind != r->kind || l->kind == "dict_values" || l->iterator()) return false;
    if (l->items.size() != r->items.size()) return false;
    if (!spend_nested(1 + l->items.size())) return false;
    if (l->view()) {
      // Keys and items compare as sets.
      for (const auto& x : l->items)
        if (std::none_of(r->items.begin(), r->items.end(),
                         [&](const Value& y) { return equal(x, y); }))
          return false;
      return true;
    }
    if (l->tuple != r->tuple) return false;
    for (std::size_t i = 0; i < r->items.size(); ++i)
      if (!equal(l->items[i], r->items[i])) return false;
    return true;
  }
  if (auto* l = a.dict()) {
    const auto* r = b.dict();
    if (l == r) return true;
    if (l->items.size() != r->items.size()) return false;
    if (!spend_nested(1 + l->items.size())) return false;
    for (const auto& [k, val] : l->items) {
      const Value* o = r->find(k);
      if (!o || !equal(*o, val)) return false;
    }
    return true;
  }
  return a.object() == b.object();
}

std::size_t hash_value(const Value& v) {
  if (auto i = as_int(v)) return std::hash<std::int64_t>{}(*i);
  if (auto* d = std::get_if<double>(&v.data)) {
    // An integral float equals the int of its value.
    if (*d >= -0x1p63 && *d < 0x1p63 && std::trunc(*d) == *d)
      return std::hash<std::int64_t>{}(static_cast<std::int64_t>(*d));
    return std::hash<double>{}(*d);
  }
  if (auto* s = v.string()) return std::hash<std::string>{}(*s);
  if (auto* l = v.list()) {
    // Nested containers count by their size only: a value that holds another twice over and
    // over would take time exponential in its depth to hash whole.
    std::size_t h = l->items.size();
    for (const auto& x : l->items) {
      const auto* inner = x.list();
      h = h * 1000003 ^ (inner ? inner->items.size() : x.dict() ? 0 : hash_value(x));
    }
    return h;
  }
  return v.data.index();
}

std::expected<int, std::string> compare(const Value& a, const Value& b) {
  const Nested guard;
  if (!fault && guard.too_deep()) set_fault("maximum recursion depth exceeded in comparison");
  if (fault) return std::unexpected(*fault);
  auto fail = [&](std::string_view) -> std::expected<int, std::string> {
    return std::unexpected(fmt::format("'<' not supported between instances of '{}' and '{}'",
                                       type_name(a), type_name(b)));
  };
  if (auto x = as_number(a)) {
    auto y = as_number(b);
    if (!y) return fail("");
    auto xi = as_int(a), yi = as_int(b);
    if (xi && yi) return *xi < *yi ? -1 : *xi > *yi ? 1 : 0;
    return *x < *y ? -1 : *x > *y ? 1 : 0;
  }
  if (auto* s = a.string()) {
    auto* t = b.string();
    if (!t) return fail("");
    // UTF-8 byte order is code point order.
    const int c = s->compare(*t);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (auto* l = a.list()) {
    auto* r = b.list();
    if (!r || l->tuple != r->tuple || !l->kind.empty() || !r->kind.empty()) return fail("");
    if (!spend_nested(1 + std::min(l->items.size(), r->items.size())))
      return std::unexpected(*fault);
    for (std::size_t i = 0; i < l->items.size() && i < r->items.size(); ++i) {
      if (equal(l->items[i], r->items[i])) continue;
      if (fault) return std::unexpected(*fault);
      return compare(l->items[i], r->items[i]);
    }
    return l->items.size() < r->items.size() ? -1 : l->items.size() > r->items.size() ? 1 : 0;
  }
  return fail("");
}

std::expected<void, std::string> sort_values(std::vector<Value>& items,
                                             const std::vector<Value>& keys, bool reverse) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string err;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (!err.empty()) return false;
    auto c = reverse ? compare(keys[b], keys[a]) : compare(keys[a], keys[b]);
    if (!c) {
      err = c.error();
      return false;
    }
    return *c < 0;
  });
  if (!err.empty()) return std::unexpected(err);
  std::vector<Value> out;
  out.reserve(items.size());
  for (auto i : order) out.push_back(std::move(items[i]));
  items = std::move(out);
  return {};
}

// Python's repr of a float: the shortest round-trip digits, scientific below 1e-4 and from
// 1e16 on.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const std::size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const auto point = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= point) {
      out = digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return neg ? "-" + out : out;
}

namespace {

void write_str(const Value& v, std::string& out);

// Whether `out` has passed the size limit (the fault recorded) or printing has failed before.
bool stop(const std::string& out) {
  if (!fault && out.size() > kMaxSize) set_fault(*too_large(out.size()));
  return fault.has_value();
}

void write_repr(const Value& v, std::string& out) {
  if (auto* s = v.string()) {
    const bool has_single = s->find('\'') != std::string::npos;
    const bool has_double = s->find('"') != std::string::npos;
    const char q = has_single && !has_double ? '"' : '\'';
    out += q;
    for (std::size_t pos = 0; pos < s->size();) {
      if (stop(out)) return;
      // Runs of printable ASCII are copied as they are.
      std::size_t end = pos;
      while (end < s->size() && (*s)[end] >= ' ' && (*s)[end] < 0x7f && (*s)[end] != '\\' &&
             (*s)[end] != q)
        ++end;
      if (end > pos) {
        out.append(*s, pos, end - pos);
        pos = end;
        continue;
      }
      const char32_t c = decode_utf8(*s, pos);
      if (c == '\\')
        out += "\\\\";
      else if (c == static_cast<char32_t>(q))
        out += fmt::format("\\{}", q);
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (is_python_printable(c))
        append_utf8(out, c);
      else if (c < 0x100)
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      else if (c < 0x10000)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      else
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    out += q;
    return;
  }
  if (v.is_undefined()) {
    out += "Undefined";
    return;
  }
  write_str(v, out);
}

// Appends to one text, so that values sharing their parts (a list holding another twice, a
// hundred times over) stop at the size limit rather than after building it.
void write_str(const Value& v, std::string& out) {
  switch (v.data.index()) {
    case 0:
      return;
    case 1:
      out += "None";
      return;
    case 2:
      out += std::get<bool>(v.data) ? "True" : "False";
      return;
    case 3:
      out += std::to_string(std::get<std::int64_t>(v.data));
      return;
    case 4:
      out += float_repr(std::get<double>(v.data));
      return;
    case 5:
      out += *v.string();
      stop(out);
      return;
    default:
      break;
  }
  if (stop(out)) return;
  if (auto* o = v.object()) {
    out += o->str();
    stop(out);
    return;
  }
  const Nested guard;
  if (guard.too_deep()) {
    set_fault("maximum recursion depth exceeded while getting the repr of an object");
    return;
  }
  if (const auto* l = v.list()) {
    if (l->view()) out += fmt::format("{}(", l->kind);
    const bool tuple = l->tuple && !l->view();
    out += tuple ? "(" : "[";
    for (std::size_t i = 0; i < l->items.size(); ++i) {
      if (i) out += ", ";
      write_repr(l->items[i], out);
      if (stop(out)) return;
    }
    if (tuple && l->items.size() == 1) out += ",";
    out += tuple ? ")" : "]";
    if (l->view()) out += ")";
    return;
  }
  const auto* d = v.dict();
  out += "{";
  for (std::size_t i = 0; i < d->items.size(); ++i) {
    if (i) out += ", ";
    write_repr(d->items[i].first, out);
    out += ": ";
    write_repr(d->items[i].second, out);
    if (stop(out)) return;
  }
  out += "}";
}

}  // namespace

std::string repr(const Value& v) {
  std::string out;
  write_repr(v, out);
  return out;
}

std::string str(const Value& v) {
  if (auto* s = v.string()) return *s;
  std::string out;
  write_str(v, out);
  return out;
}

bool contains(const Value& v, const void* container) {
  std::vector<const Value*> todo{&v};
  std::unordered_set<const void*> seen;
  while (!todo.empty()) {
    const Value* x = todo.back();
    todo.pop_back();
    const void* at = nullptr;
    if (auto* l = x->list()) {
      at = l;
    } else if (auto* d = x->dict()) {
      at = d;
    } else if (auto* o = x->object()) {
      at = o->members();
    }
    if (!at) continue;
    if (at == container) return true;
    if (!seen.insert(at).second) continue;
    if (auto* l = x->list()) {
      for (const auto& i : l->items) todo.push_back(&i);
    } else {
      const auto* d = x->dict() ? x->dict() : x->object()->members();
      for (const auto& [k, i] : d->items) {
        todo.push_back(&k);
        todo.push_back(&i);
      }
    }
  }
  return false;
}

CodePoints::CodePoints(std::string_view s) : s_(s) {
  ascii_ = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii_) return;
  const bool narrow = s.size() <= UINT32_MAX;
  if (narrow)
    starts_.reserve(code_point_count(s));
  else
    wide_.reserve(code_point_count(s));
  for (std::size_t pos = 0; pos < s.size(); ++count_) {
    if (narrow)
      starts_.push_back(static_cast<std::uint32_t>(pos));
    else
      wide_.push_back(pos);
    decode_utf8(s, pos);
  }
}

CodePoints code_points(std::string_view s) {
  return CodePoints(s);
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> too_large(std::uint64_t count, std::uint64_t unit) {
  if (unit == 0 || count <= kMaxSize / unit) return std::nullopt;
  return fmt::format("result too large (over {} MiB)", kMaxSize >> 20);
}

Result within_limit(Result r) {
  if (auto* s = r ? r->string() : nullptr)
    if (auto big = too_large(s->size())) return std::unexpected(*big);
  return r;
}

std::uint64_t footprint(const Value& v) {
  auto* s = v.string();
  return sizeof(Value) + (s ? s->size() : 0);
}

std::uint64_t footprint(const std::vector<Value>& items) {
  std::uint64_t n = 0;
  for (const auto& v : items) n += footprint(v);
  return n;
}

std::optional<std::string> grow(ListData& list, std::uint64_t added) {
  if (list.counted == 0 || list.counted + added > kMaxSize) list.counted = footprint(list.items);
  if (auto big = too_large(list.counted + added)) return big;
  list.counted += added;
  return std::nullopt;
}

std::expected<std::vector<Value>, std::string> iterate(const Value& v) {
  if (v.is_undefined()) return std::vector<Value>{};
  if (auto* s = v.string()) {
    if (auto e = too_large(code_point_count(*s), sizeof(Value) + 4)) return std::unexpected(*e);
    std::vector<Value> out;
    const auto cps = code_points(*s);
    out.reserve(cps.size());
    for (std::size_t i = 0; i < cps.size(); ++i) out.emplace_back(std::string(cps[i]));
    return out;
  }
  if (auto* l = v.list()) return l->items;
  if (auto* d = v.dict()) {
    std::vector<Value> out;
    out.reserve(d->items.size());
    for (const auto& kv : d->items) out.push_back(kv.first);
    return out;
  }
  if (auto* f = dynamic_cast<const FailedIterator*>(v.object())) return std::unexpected(f->error);
  return std::unexpected(fmt::format("'{}' object is not iterable", type_name(v)));
}

}  // namespace qm::support::tmpl
