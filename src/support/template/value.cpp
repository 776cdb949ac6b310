#include "support/template/value.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::support::tmpl {

namespace {

// Moves the containers and objects only `v` holds into `pending`, leaving `v` without them; a
// list or dict of texts and numbers alone is freed where it is, at no depth.
// Where memory has run out (freeing is often what follows), `v` is freed where it is instead:
// its own destructor frees what it holds the same way, so the fall-back nests only as deep as
// the failures do.
void detach(Value& v, std::vector<Value>& pending) noexcept {
  // Whether freeing `x` where it is goes no deeper than its own items.
  auto leaf = [](const Value& x) { return !x.list() && !x.dict() && !x.object(); };
  const bool owned = [&] {
    if (auto* l = std::get_if<ListPtr>(&v.data))
      return l->use_count() == 1 && !std::all_of((*l)->items.begin(), (*l)->items.end(), leaf);
    if (auto* d = std::get_if<DictPtr>(&v.data))
      return d->use_count() == 1 &&
             !std::all_of((*d)->items().begin(), (*d)->items().end(),
                          [&](const auto& kv) { return leaf(kv.first) && leaf(kv.second); });
    if (auto* o = std::get_if<ObjectPtr>(&v.data)) return o->use_count() == 1;
    return false;
  }();
  if (owned) {
    try {
      pending.push_back(std::move(v));
    } catch (const std::bad_alloc&) {
      // push_back moved nothing: `v` is freed below.
    } catch (const std::length_error&) {
    }
  }
  v = Value::none();
}

// Never throws: it runs in destructors. An object whose `release` runs out of memory keeps
// what it did not move, and its own destructor frees that. A list's or dict's items are taken
// from its end one at a time, each freed with all it holds before the next, so that what is
// set aside at once is a path down through the values, not every item of a long list (the
// ten million tuples of a runaway list, set aside at once, took 200 MB past the budget).
void free_nested(std::vector<Value>& pending) noexcept {
  std::vector<Value> held;
  while (!pending.empty()) {
    const std::size_t depth = pending.size();
    Value& top = pending.back();
    // The items' blocks stay where they are as `pending` grows; `top` does not.
    if (auto* l = std::get_if<ListPtr>(&top.data)) {
      auto& items = (*l)->items;
      while (!items.empty() && pending.size() == depth) {
        detach(items.back(), pending);
        items.pop_back();
      }
    } else if (auto* d = std::get_if<DictPtr>(&top.data)) {
      auto& items = (*d)->release();
      while (!items.empty() && pending.size() == depth) {
        detach(items.back().first, pending);
        detach(items.back().second, pending);
        items.pop_back();
      }
    } else if (std::get_if<ObjectPtr>(&top.data)) {
      Value v = std::move(top);
      pending.pop_back();
      try {
        std::get<ObjectPtr>(v.data)->release(held);
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
      for (auto& x : held) detach(x, pending);
      held.clear();
      continue;
    }
    // Emptied, or nothing to empty: freed here.
    if (pending.size() == depth) pending.pop_back();
  }
}

// Printing and comparing recurse into nested containers; deeper than this they fail.
constexpr int kMaxNesting = 200;
thread_local int nesting = 0;
thread_local std::optional<std::string> fault;
using detail::work;

void set_fault(std::string message) {
  if (!fault) {
    fault = std::move(message);
    detail::faulted = true;
  }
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

namespace detail {
thread_local bool faulted = false;
thread_local std::uint64_t work = 0;
std::optional<std::string> take_recorded_fault() {
  faulted = false;
  return std::exchange(fault, std::nullopt);
}
}  // namespace detail

namespace {
// Bytes charged and not given back; it may go below zero where a render frees what was made
// before it (a variable's list that grows), which that memory then makes up for.
thread_local std::int64_t charged_bytes = 0;
thread_local std::uint64_t budget_limit = 0;  // 0: no render under way

// Memory let go is counted out of the budget, yet the allocator may hold it still: the holes
// that short texts freed here and there leave in the heap take no list's block, and stay in
// the process's pages. So every so many bytes charged, the memory the process has taken since
// the render began is read too, and the budget refuses what would take it past the limit, as
// it refuses what would take the values alive past it.
// A render that charges less than that never reads it.
constexpr std::uint64_t kLookEvery = std::uint64_t{16} << 20;
constexpr std::int64_t kNotLooked = -2;  // read at the first look
thread_local std::uint64_t charged_since_look = 0;
thread_local std::int64_t resident_at_start = -1;  // -1: not known, and not looked at

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_TMPL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_TMPL_SANITIZED 1
#endif

// The bytes of the process's pages in memory that no file backs (its heap and maps), or -1
// where they cannot be read. Not under the sanitizers, whose shadow and quarantined blocks
// would be counted.
std::int64_t resident_anonymous() noexcept {
#ifdef QM_TMPL_SANITIZED
  return -1;
#else
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[160];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return -1;
  // "size resident shared ...", in pages; shared ones are backed by a file.
  std::uint64_t fields[3] = {};
  const char* at = text;
  const char* end = text + n;
  for (auto& f : fields) {
    while (at < end && *at == ' ') ++at;
    const auto [next, ec] = std::from_chars(at, end, f);
    if (ec != std::errc()) return -1;
    at = next;
  }
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || fields[2] > fields[1]) return -1;
  return static_cast<std::int64_t>((fields[1] - fields[2]) * static_cast<std::uint64_t>(page));
#endif
}

// Out of line, so that charging stays a few instructions.
[[gnu::noinline, gnu::cold]] void look_at_memory(std::uint64_t bytes) {
  charged_since_look = 0;
  if (resident_at_start == -1) return;
  const std::int64_t now = resident_anonymous();
  if (now < 0) {
    resident_at_start = -1;
    return;
  }
  // At the first look, what the render holds stands for what it took before it.
  if (resident_at_start == kNotLooked)
    resident_at_start = now - std::max<std::int64_t>(charged_bytes, 0);
  const std::int64_t grown = now - resident_at_start;
  if (grown > 0 && static_cast<std::uint64_t>(grown) + bytes > budget_limit) throw OverBudget();
}

// glibc's mmap threshold starts at 128 KiB and rises only when a mapped block is freed, up to
// 32 MiB, with a trim threshold twice as high. Blocks grown by realloc are never freed on the
// way, so the thresholds stayed low: every temporary list of a megabyte was mapped, or given
// back at the heap's top and faulted in again, on each turn of a loop. They are set where
// glibc's own rule ends, for the process, once.
void tune_allocator() noexcept {
#if defined(__GLIBC__) && !defined(QM_TMPL_SANITIZED)
  static const bool tuned = [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
  }();
  (void)tuned;
#endif
}
}  // namespace

void charge(std::uint64_t bytes) {
  if (budget_limit != 0) {
    if (over_budget(bytes)) throw OverBudget();
    charged_since_look += bytes;
    if (charged_since_look >= kLookEvery) look_at_memory(bytes);
  }
  charged_bytes += static_cast<std::int64_t>(bytes);
}

void refund(std::uint64_t bytes) noexcept {
  charged_bytes -= static_cast<std::int64_t>(bytes);
}

bool over_budget(std::uint64_t bytes) {
  if (budget_limit == 0) return false;
  const auto room = static_cast<std::int64_t>(budget_limit) - charged_bytes;
  return room < 0 || bytes > static_cast<std::uint64_t>(room);
}

std::uint64_t budget_left() {
  if (budget_limit == 0) return UINT64_MAX;
  const auto room = static_cast<std::int64_t>(budget_limit) - charged_bytes;
  return room < 0 ? 0 : static_cast<std::uint64_t>(room);
}

std::string over_budget_error() {
  return fmt::format("result too large (over {} MiB)", budget_limit >> 20);
}

MemoryBudget::MemoryBudget(std::uint64_t limit)
    : limit_(budget_limit),
      held_(charged_bytes),
      since_look_(charged_since_look),
      resident_at_start_(resident_at_start) {
  tune_allocator();
  budget_limit = limit;
  charged_bytes = 0;
  charged_since_look = 0;
  resident_at_start = kNotLooked;
}

MemoryBudget::~MemoryBudget() {
  budget_limit = limit_;
  charged_bytes = held_;
  charged_since_look = since_look_;
  resident_at_start = resident_at_start_;
}

void release_held(Object& o) {
  std::vector<Value> held, pending;
  try {
    o.release(held);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  for (auto& x : held) {
    detach(x, pending);
    free_nested(pending);
  }
}

// Each item is freed before the next is detached, so that freeing a long list of containers
// or objects holds one of them at a time aside, not all. Texts and numbers are left to the
// items' own destructor.
ListData::~ListData() {
  std::vector<Value> pending;
  for (auto& x : items) {
    if (!x.list() && !x.dict() && !x.object()) continue;
    detach(x, pending);
    free_nested(pending);
  }
}

DictData::~DictData() {
  std::vector<Value> pending;
  for (auto& [k, x] : items_) {
    detach(k, pending);
    detach(x, pending);
    free_nested(pending);
  }
}

namespace {
// Below this many items a scan is as quick as hashing, and needs no index.
constexpr std::size_t kIndexFrom = 8;

// The index keeps 32 bits of a key's hash, beside the item's position: half the room.
std::uint32_t short_hash(std::size_t hash) {
  return static_cast<std::uint32_t>(hash ^ (static_cast<std::uint64_t>(hash) >> 32));
}

// Where a key's hash starts its probe: integers hash to themselves, and keys that share their
// low bits (multiples of 1024, say) would all start in a few slots, so the bits are mixed first.
std::size_t home_of(std::uint32_t hash, std::size_t mask) {
  const std::uint64_t h = hash * std::uint64_t{0x9E3779B97F4A7C15};
  return static_cast<std::size_t>(h >> 29) & mask;
}

// The hash of a text, as its value keeps it: 32 bits, never 0 (which stands for one not known
// yet).
std::uint32_t text_hash(std::string_view s) {
  const std::size_t full = std::hash<std::string_view>{}(s);
  const auto h = static_cast<std::uint32_t>(full ^ (static_cast<std::uint64_t>(full) >> 32));
  return h == 0 ? 1 : h;
}

bool removed(const Value& key) {
  auto* o = std::get_if<ObjectPtr>(&key.data);
  return o && !*o;
}

// Frees a vector's block, which clear() keeps: an index is dropped to be built again twice as
// large, and the old one held beside the new would be half as much again.
template <typename V>
void free_block(V& v) noexcept {
  V().swap(v);
}
}  // namespace

std::size_t DictData::size() const {
  return items_.size() - dead_;
}

Pairs& DictData::release() {
  free_block(index_);
  return items_;
}

const Pairs& DictData::items() const {
  if (dead_) compact();
  return items_;
}

void DictData::compact() const {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [](const auto& kv) { return removed(kv.first); }),
               items_.end());
  dead_ = 0;
  free_block(index_);
}

void DictData::index(std::size_t at, std::size_t hash) const {
  const std::size_t mask = index_.size() - 1;
  const std::uint32_t h = short_hash(hash);
  std::size_t i = home_of(h, mask);
  while (index_[i].first != 0) i = (i + 1) & mask;
  index_[i] = {static_cast<std::uint32_t>(at + 1), h};
}

// Linear probing's deletion: the slots after the freed one that its hole would hide from
// their lookups move back into it.
void DictData::unindex(std::size_t at) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home_of(short_hash(hash_value(items_[at].first)), mask);
  while (index_[i].first != at + 1) i = (i + 1) & mask;
  for (std::size_t j = (i + 1) & mask; index_[j].first != 0; j = (j + 1) & mask) {
    const std::size_t home = home_of(index_[j].second, mask);
    // The entry at j may fill the hole at i unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!stays) {
      index_[i] = index_[j];
      i = j;
    }
  }
  index_[i] = {0, 0};
}

template <typename Same>
std::optional<std::size_t> DictData::position(std::size_t hash, const Same& same) const {
  // Hashes are compared first here too, so that a small dict and a large one agree.
  if (index_.empty() && items_.size() < kIndexFrom) {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (hash_value(items_[i].first) == hash && same(items_[i].first)) return i;
    return std::nullopt;
  }
  if (index_.empty()) {
    if (dead_) compact();
    std::size_t size = 16;
    while (size < items_.size() * 2) size *= 2;
    index_.assign(size, {0, 0});
    for (std::size_t i = 0; i < items_.size(); ++i) index(i, hash_value(items_[i].first));
  }
  const std::size_t mask = index_.size() - 1;
  const std::uint32_t short_h = short_hash(hash);
  for (std::size_t i = home_of(short_h, mask);; i = (i + 1) & mask) {
    const auto& [at, h] = index_[i];
    if (at == 0) return std::nullopt;
    if (h == short_h && same(items_[at - 1].first)) return at - 1;
  }
}

std::optional<std::size_t> DictData::position(const Value& key) const {
  return position(hash_value(key), [&](const Value& k) { return equal(k, key); });
}

const Value* DictData::find(const Value& key) const {
  auto at = position(key);
  return at ? &items_[*at].second : nullptr;
}

const Value* DictData::find(std::string_view key) const {
  // A text's hash is that of its bytes.
  auto at = position(text_hash(key), [&](const Value& k) {
    const std::string* s = k.string();
    return s && *s == key;
  });
  return at ? &items_[*at].second : nullptr;
}

void DictData::put(Value key, Value value) {
  if (auto at = position(key)) {
    items_[*at].second = std::move(value);
    return;
  }
  items_.emplace_back(std::move(key), std::move(value));
  if (index_.empty()) return;
  // Past half full the index is left to be built larger, without the items removed.
  if (size() * 2 > index_.size()) {
    compact();
    return;
  }
  index(items_.size() - 1, hash_value(items_.back().first));
}

void DictData::reserve(std::size_t n) {
  items_.reserve(n);
  if (n < kIndexFrom || !items_.empty() || !index_.empty()) return;
  std::size_t size = 16;
  while (size < n * 2) size *= 2;
  index_.assign(size, {0, 0});
}

void DictData::erase(std::size_t at) {
  if (index_.empty()) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    return;
  }
  unindex(at);
  items_[at] = {Value(Value::Data(ObjectPtr())), Value()};
  ++dead_;
  while (!items_.empty() && removed(items_.back().first)) {
    items_.pop_back();
    --dead_;
  }
  // Removed items never take more room than the items kept.
  if (dead_ > size()) compact();
}

std::optional<Value> DictData::take(const Value& key) {
  auto at = position(key);
  if (!at) return std::nullopt;
  Value v = std::move(items_[*at].second);
  erase(*at);
  return v;
}

std::optional<std::pair<Value, Value>> DictData::take_last() {
  if (empty()) return std::nullopt;
  // Removed items never end the list.
  auto last = items_.back();
  erase(items_.size() - 1);
  return last;
}

void DictData::clear() {
  items_.clear();
  dead_ = 0;
  free_block(index_);
}

namespace {

// Code points and whether all are ASCII, eight bytes at a time: a continuation byte is one
// whose top two bits are 10.
std::pair<std::size_t, bool> measure(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t seen = 0;
  std::size_t continuations = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    seen |= w;
    continuations += static_cast<std::size_t>(std::popcount(w & ~(w << 1) & kHigh));
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    seen |= c;
    continuations += (c & 0xC0) == 0x80;
  }
  return {s.size() - continuations, (seen & kHigh) == 0};
}

// The empty text and those of one code point below 256, made once, as Python keeps them: the
// characters of a text then cost their slot alone.
const StrPtr* shared_text(std::string_view s) {
  static const auto table = [] {
    std::vector<StrPtr> t;
    t.reserve(257);
    for (char32_t c = 0; c < 256; ++c) {
      std::string b;
      append_utf8(b, c);
      t.push_back(make_charged<StrData>(std::move(b), 1, c < 0x80));
    }
    t.push_back(make_charged<StrData>(std::string(), 0, true));
    return t;
  }();
  if (s.empty()) return &table[256];
  const auto c = static_cast<unsigned char>(s[0]);
  if (s.size() == 1 && c < 0x80) return &table[c];
  if (s.size() == 2 && (c == 0xC2 || c == 0xC3) &&
      (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80)
    return &table[((c & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F)];
  return nullptr;
}

}  // namespace

StrData::StrData(std::string bytes) : bytes_(std::move(bytes)) {
  charge(heap());
}

StrData::StrData(std::string bytes, std::size_t length, bool ascii) : bytes_(std::move(bytes)) {
  keep_shape(length, ascii);
  charge(heap());
}

StrData::~StrData() {
  refund(heap());
}

std::uint64_t StrData::heap() const {
  // A short text lives inside the string itself.
  constexpr std::size_t kInside = 15;
  return bytes_.capacity() > kInside ? bytes_.capacity() + 1 + kChunkCost : 0;
}

void StrData::keep_shape(std::size_t length, bool ascii) const {
  if (length > kMaxKept) return;
  word_.fetch_or(kKnown | (ascii ? kAscii : 0) | (std::uint64_t{length} << kLengthShift),
                 std::memory_order_relaxed);
}

std::pair<std::size_t, bool> StrData::shape() const {
  const std::uint64_t w = word_.load(std::memory_order_relaxed);
  if (w & kKnown)
    return {static_cast<std::size_t>((w & ~(kKnown | kAscii)) >> kLengthShift), (w & kAscii) != 0};
  const auto [length, ascii] = measure(bytes_);
  keep_shape(length, ascii);
  return {length, ascii};
}

std::size_t StrData::hash() const {
  std::uint32_t h = static_cast<std::uint32_t>(word_.load(std::memory_order_relaxed));
  if (h == 0) {
    h = text_hash(bytes_);
    word_.fetch_or(h, std::memory_order_relaxed);
  }
  return h;
}

Value::Value(std::string s) {
  if (const StrPtr* shared = shared_text(s))
    data = *shared;
  else
    data = StrPtr(make_charged<StrData>(std::move(s)));
}

Value Value::measured(std::string s, std::size_t length, bool ascii) {
  if (const StrPtr* shared = shared_text(s)) return Value(Data(*shared));
  return Value(Data(StrPtr(make_charged<StrData>(std::move(s), length, ascii))));
}

Value Value::undefined(std::string hint) {
  if (hint.empty()) return Value();
  return Value(Data(Undefined{make_charged<StrData>(std::move(hint))}));
}

Value Value::list(Values items, bool tuple) {
  auto l = make_charged<ListData>();
  l->items = std::move(items);
  l->tuple = tuple;
  return Value(Data(std::move(l)));
}

Value Value::sequence(Values items, SeqKind kind) {
  auto l = make_charged<ListData>();
  l->items = std::move(items);
  l->kind = kind;
  return Value(Data(std::move(l)));
}

Value Value::dict(DictData d) {
  return Value(Data(make_charged<DictData>(std::move(d))));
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
      return !v.dict()->empty();
    default:
      return true;
  }
}

namespace {
// An int against a float, compared exactly as Python does, not through the float nearest the
// int (2**53 + 1 is more than 2.0**53); nullopt where the two are not an int (or bool) and a
// float, or the float is NaN.
std::optional<int> compare_mixed(const Value& a, const Value& b) {
  const auto* d = std::get_if<double>(&b.data);
  const auto i = as_int(a);
  if (!d || !i) {
    if (!std::holds_alternative<double>(a.data) || !as_int(b)) return std::nullopt;
    const auto c = compare_mixed(b, a);
    return c ? std::optional<int>(-*c) : std::nullopt;
  }
  if (std::isnan(*d)) return std::nullopt;
  if (*d >= 0x1p63) return -1;
  if (*d < -0x1p63) return 1;
  const double whole = std::trunc(*d);
  const auto w = static_cast<std::int64_t>(whole);
  if (*i != w) return *i < w ? -1 : 1;
  return *d > whole ? -1 : *d < whole ? 1 : 0;
}
}  // namespace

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
    if (auto c = compare_mixed(a, b)) return *c == 0;
    return *x == *y;
  }
  if (a.data.index() != b.data.index()) return false;
  if (a.is_undefined() || a.is_none()) return true;
  if (auto* s = a.text()) {
    const StrData* t = b.text();
    return s == t || (s->bytes().size() == t->bytes().size() && s->bytes() == t->bytes());
  }
  if (auto* l = a.list()) {
    const auto* r = b.list();
    if (l == r) return true;
    if (l->kind != r->kind || l->kind == SeqKind::kDictValues || l->iterator()) return false;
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
    if (l->size() != r->size()) return false;
    if (!spend_nested(1 + l->size())) return false;
    for (const auto& [k, val] : l->items()) {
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
  if (auto* s = v.text()) return s->hash();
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
    if (auto c = compare_mixed(a, b)) return *c;
    return *x < *y ? -1 : *x > *y ? 1 : 0;
  }
  if (auto* s = a.string()) {
    auto* t = b.string();
    if (!t) return fail("");
    if (s == t) return 0;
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

std::expected<void, std::string> sort_values(Values& items, const Values& keys, bool reverse) {
  auto order = sort_order(keys, reverse);
  if (!order) return std::unexpected(std::move(order.error()));
  Values out;
  out.reserve(items.size());
  for (auto i : *order) out.push_back(std::move(items[i]));
  items = std::move(out);
  return {};
}

std::expected<Order, std::string> sort_order(const Values& keys, bool reverse, bool rows) {
  Order order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string err;
  // A row of one key compares as a list does: equal keys need no order.
  auto cmp = [&](const Value& x, const Value& y) -> std::expected<int, std::string> {
    if (rows && equal(x, y)) return 0;
    return compare(x, y);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (!err.empty()) return false;
    auto c = reverse ? cmp(keys[b], keys[a]) : cmp(keys[a], keys[b]);
    if (!c) {
      err = c.error();
      return false;
    }
    return *c < 0;
  });
  if (!err.empty()) return std::unexpected(err);
  return order;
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
    if (l->view()) out += fmt::format("{}(", std::string_view(l->kind));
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
  const auto& items = v.dict()->items();
  out += "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    write_repr(items[i].first, out);
    out += ": ";
    write_repr(items[i].second, out);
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
  // A text or a number holds nothing: no walk, and nothing allocated for it.
  if (!v.list() && !v.dict() && !v.object()) return false;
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
      for (const auto& [k, i] : d->items()) {
        todo.push_back(&k);
        todo.push_back(&i);
      }
    }
  }
  return false;
}

CodePoints::CodePoints(std::string_view s) : s_(s) {
  ascii_ = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii_) index();
}

CodePoints::CodePoints(const StrData& t) : s_(t.bytes()), ascii_(t.ascii()) {
  if (!ascii_) index();
}

void CodePoints::index() {
  const bool narrow = s_.size() <= UINT32_MAX;
  if (narrow)
    starts_.reserve(code_point_count(s_));
  else
    wide_.reserve(code_point_count(s_));
  for (std::size_t pos = 0; pos < s_.size(); ++count_) {
    if (narrow)
      starts_.push_back(static_cast<std::uint32_t>(pos));
    else
      wide_.push_back(pos);
    decode_utf8(s_, pos);
  }
}

CodePoints code_points(std::string_view s) {
  return CodePoints(s);
}

std::size_t code_point_count(std::string_view s) {
  return measure(s).first;
}

std::size_t room_for(std::size_t n) {
  if (n < (std::size_t{64} << 10)) return n;
  const std::size_t step = std::bit_floor(n) / 8;
  return (n + step - 1) / step * step;
}

std::pair<std::size_t, bool> measure_text(std::string_view s) {
  return measure(s);
}

std::optional<std::string> too_large(std::uint64_t count, std::uint64_t unit) {
  if (unit == 0 || count <= kMaxSize / unit) return std::nullopt;
  return fmt::format("result too large (over {} MiB)", kMaxSize >> 20);
}

std::optional<std::string> list_too_large(std::uint64_t count, std::uint64_t per) {
  constexpr std::uint64_t kMost = PTRDIFF_MAX / sizeof(Value);
  if (per == 0 || count == 0) return std::nullopt;
  if (count <= kMost / per && !over_budget(Charged<Value>::cost(count * per))) return std::nullopt;
  return over_budget_error();
}

Result within_limit(Result r) {
  if (auto* s = r ? r->string() : nullptr)
    if (auto big = too_large(s->size())) return std::unexpected(*big);
  return r;
}

std::expected<Values, std::string> iterate(const Value& v) {
  if (v.is_undefined()) return Values{};
  if (auto* t = v.text()) {
    if (auto e = list_too_large(t->length())) return std::unexpected(*e);
    Values out;
    out.reserve(t->length());
    if (t->ascii()) {
      for (char c : t->bytes()) out.emplace_back(std::string(1, c));
      return out;
    }
    const std::string& s = t->bytes();
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t start = pos;
      decode_utf8(s, pos);
      out.push_back(Value::measured(s.substr(start, pos - start), 1, false));
    }
    return out;
  }
  if (auto* l = v.list()) return l->items;
  if (auto* d = v.dict()) {
    Values out;
    out.reserve(d->size());
    for (const auto& kv : d->items()) out.push_back(kv.first);
    return out;
  }
  if (auto* f = dynamic_cast<const FailedIterator*>(v.object())) return std::unexpected(f->error);
  return std::unexpected(fmt::format("'{}' object is not iterable", type_name(v)));
}

}  // namespace qm::support::tmpl
