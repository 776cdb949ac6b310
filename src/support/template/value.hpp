#pragma once

// The values a template works with, with Python's meaning: truth, equality, ordering, str()
// and repr() follow the language the templates are written in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::support::tmpl {

struct Value;
struct Object;
class Evaluator;

// Containers nest to any depth (a loop can wrap a list a million times), so they free their
// nested containers and objects one after another rather than by recursion.
struct ListData {
  ListData() = default;
  ListData(const ListData&) = default;
  ListData(ListData&&) = default;
  ListData& operator=(const ListData&) = default;
  ListData& operator=(ListData&&) = default;
  ~ListData();

  std::vector<Value> items;
  bool tuple = false;
  std::vector<std::string> fields;  // names of a named tuple's items (groupby's groups)
  // Python's type when the items are not a list or tuple of their own: "dict_keys",
  // "dict_values" or "dict_items" for a dict's views (printed as "dict_keys([...])"), or an
  // iterator's type ("generator") for a filter's lazy result. Either can be iterated but not
  // indexed, and an iterator has no length or end.
  std::string_view kind;
  // The items' footprint as counted by the growths in place (0: not counted yet); removals
  // leave it high, which only makes the next growth count again.
  std::uint64_t counted = 0;

  bool view() const { return kind == "dict_keys" || kind == "dict_values" || kind == "dict_items"; }
  bool iterator() const { return !kind.empty() && !view(); }
};

struct DictData {
  DictData() = default;
  DictData(const DictData&) = default;
  DictData(DictData&&) = default;
  DictData& operator=(const DictData&) = default;
  DictData& operator=(DictData&&) = default;
  ~DictData();

  // In insertion order. Reading them and changing a value in place are free; adding, removing
  // or reordering items goes through the members below, which keep the index in step.
  std::vector<std::pair<Value, Value>> items;
  const Value* find(const Value& key) const;
  // Where the item of `key` is in `items`.
  std::optional<std::size_t> position(const Value& key) const;
  // A repeated key keeps its first place and takes the new value, as Python's dict does.
  void put(Value key, Value value);
  // Removes the item at `at`.
  void erase(std::size_t at);
  void clear();

 private:
  // Positions of the items by their keys' hash, built on the first lookup in a dict past a
  // few items so that finding a key is not a scan; empty when not built. Each slot holds a
  // position plus one (0: free), and a slot's hash sits beside it.
  std::size_t slot(const Value& key, std::size_t hash) const;
  void index(std::size_t at, std::size_t hash) const;
  mutable std::vector<std::pair<std::size_t, std::size_t>> index_;
  mutable std::size_t indexed_ = 0;  // the items the index holds
};

using ListPtr = std::shared_ptr<ListData>;
using DictPtr = std::shared_ptr<DictData>;
using ObjectPtr = std::shared_ptr<Object>;

struct Value {
  struct Undefined {
    std::string hint;  // the message an error about this value gives
  };
  struct None {};
  using Data = std::variant<Undefined, None, bool, std::int64_t, double, std::string, ListPtr,
                            DictPtr, ObjectPtr>;
  Data data;

  Value() : data(Undefined{}) {}
  Value(Data d) : data(std::move(d)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(bool b) : data(b) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}

  static Value none() { return Value(Data(None{})); }
  static Value undefined(std::string hint) { return Value(Data(Undefined{std::move(hint)})); }
  static Value list(std::vector<Value> items, bool tuple = false);
  // A list with a `kind` of ListData.
  static Value sequence(std::vector<Value> items, std::string_view kind);
  static Value dict(DictData d);
  static Value of(ObjectPtr o) { return Value(Data(std::move(o))); }

  bool is_undefined() const { return std::holds_alternative<Undefined>(data); }
  bool is_none() const { return std::holds_alternative<None>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }
  const ListData* list() const;
  const DictData* dict() const;
  Object* object() const;
};

// Arguments of a call: positional ones, then keyword ones in the order written.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;
};

using Result = std::expected<Value, std::string>;

// Anything callable or with attributes of its own: macros, loop, namespace, cycler, bound
// methods and the global functions.
struct Object {
  virtual ~Object() = default;
  virtual std::string type_name() const = 0;
  // Attribute lookup; an absent attribute gives an undefined value.
  virtual Value attr(std::string_view name) const;
  virtual bool callable() const { return false; }
  virtual Result call(Evaluator& ev, Args& args);
  virtual std::string str() const;
  // Namespaces take assignments; everything else refuses them.
  virtual bool set_attr(std::string_view, Value) { return false; }
  // The values held that a template can change (a namespace's attributes).
  virtual const DictData* members() const { return nullptr; }
  // Moves every value held (objects held otherwise as values) to `out`: a chain of objects
  // is freed one after another, as containers are. Objects that hold values call
  // `release_held(*this)` in their destructor.
  virtual void release(std::vector<Value>& /*out*/) {}
};

// The result of a filter that Python runs lazily (map, select, items, …) when its work failed:
// the failure shows only when the result is iterated, as a generator's does.
struct FailedIterator final : Object {
  explicit FailedIterator(std::string e) : error(std::move(e)) {}
  std::string error;
  std::string type_name() const override { return "generator"; }
};

// Frees what `o` holds without recursion proportional to its depth.
void release_held(Object& o);

// Printing and comparing give no error of their own; a value nested deeper than the engine's
// limit, a printed text past the size limit or a comparison past its work budget records one
// here (the first is kept), makes further printing and comparing stop at once, and the
// evaluator turns it into the render error. `take_fault` returns and clears it.
std::optional<std::string> take_fault();
bool has_fault();
// Starts a new work budget for the comparisons of one operation.
void reset_work();
inline constexpr std::uint64_t kMaxCompareWork = std::uint64_t{1} << 24;

// Python's names of the kinds of value, as error texts show them.
std::string type_name(const Value& v);
bool truthy(const Value& v);
bool equal(const Value& a, const Value& b);
// Python's ordering: numbers among themselves, strings, and lists/tuples element by element;
// anything else cannot be ordered.
std::expected<int, std::string> compare(const Value& a, const Value& b);
// Python's sort: stable, `items` ordered by `keys` (one per item), every comparison reversed
// with `reverse`; the first failed comparison's error leaves `items` as they were.
std::expected<void, std::string> sort_values(std::vector<Value>& items,
                                             const std::vector<Value>& keys, bool reverse);
// A hash that agrees with `equal` on hashable values (1, 1.0 and true hash alike), so that
// finding equal values among many takes hashing, not comparing each with each.
std::size_t hash_value(const Value& v);
std::string str(const Value& v);
std::string repr(const Value& v);
std::string float_repr(double d);

std::optional<std::int64_t> as_int(const Value& v);  // int or bool
std::optional<double> as_number(const Value& v);     // int, bool or float
// The elements iteration gives: characters of a string, keys of a dict, items of a list.
std::expected<std::vector<Value>, std::string> iterate(const Value& v);
// Whether `v` is, or holds at any depth, the list, dict or namespace members at `container`.
// Values that would hold themselves are refused: printing or comparing them would not end.
bool contains(const Value& v, const void* container);
inline constexpr std::string_view kHoldsItself = "a list, dict or namespace cannot contain itself";
// The code points of a UTF-8 text as views into it. An ASCII text is read as its bytes; any
// other keeps one offset a code point, so that a long text costs a few bytes a character, not
// a string each.
class CodePoints {
 public:
  explicit CodePoints(std::string_view s);
  std::size_t size() const { return ascii_ ? s_.size() : count_; }
  bool empty() const { return size() == 0; }
  // The byte offset where code point `i` starts; `size()` gives the text's end.
  std::size_t offset(std::size_t i) const {
    if (ascii_) return i;
    if (i >= count_) return s_.size();
    return wide_.empty() ? starts_[i] : wide_[i];
  }
  std::string_view operator[](std::size_t i) const {
    return s_.substr(offset(i), offset(i + 1) - offset(i));
  }
  // Code points [b, e) as one view.
  std::string_view range(std::size_t b, std::size_t e) const {
    return s_.substr(offset(b), offset(e) - offset(b));
  }
  bool ascii() const { return ascii_; }

 private:
  std::string_view s_;
  bool ascii_ = true;
  std::size_t count_ = 0;
  // Where each code point starts, for a text that is not ASCII: 32 bits where they suffice.
  std::vector<std::uint32_t> starts_;
  std::vector<std::size_t> wide_;
};
// The text must outlive the result.
CodePoints code_points(std::string_view s);
std::size_t code_point_count(std::string_view s);

// No text or list a template builds, nor the rendered output, may pass this size: a text
// counts its bytes, a list its items with the texts they hold. Builders check before they
// allocate, so that no template can ask for unbounded memory.
inline constexpr std::uint64_t kMaxSize = std::uint64_t{64} << 20;
// The error when `count` parts of `unit` bytes each would pass the limit; nullopt when they fit.
std::optional<std::string> too_large(std::uint64_t count, std::uint64_t unit = 1);
// A built-in's result past the limit becomes its error: the last check on every value a filter
// or method builds, behind the checks builders make before they allocate.
Result within_limit(Result r);
// What a value adds to a list it is put in: its own slot and its text.
std::uint64_t footprint(const Value& v);
std::uint64_t footprint(const std::vector<Value>& items);
// For a list that grows in place (append, extend, insert): the limit's error when items of
// `added` bytes would make it pass the limit; otherwise they are counted in. Cheap on every
// call: the items are only measured again when the count reaches the limit.
std::optional<std::string> grow(ListData& list, std::uint64_t added);

}  // namespace qm::support::tmpl
