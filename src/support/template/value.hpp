#pragma once

// The values a template works with, with Python's meaning: truth, equality, ordering, str()
// and repr() follow the language the templates are written in.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm::support::tmpl {

struct Value;
struct Object;
class Evaluator;

// One budget for the memory of everything a render builds: texts, lists, dicts, objects, the
// items inside them and the outputs being written. Each allocation is charged when it is made
// and given back when it is freed, so that the budget holds what is alive at once, however
// it is spread over values. An allocation that would pass the budget throws `OverBudget`,
// which the render turns into its error "result too large (over 1024 MiB)"; it is a
// `bad_alloc`, so that whatever frees values when memory runs out frees them here too.
// Outside a render nothing is refused.
inline constexpr std::uint64_t kMaxMemory = std::uint64_t{1} << 30;

struct OverBudget : std::bad_alloc {
  const char* what() const noexcept override { return "template memory budget exceeded"; }
};

// Counts `bytes` against the budget of the render under way on this thread; throws
// OverBudget, counting nothing, when they would pass it.
void charge(std::uint64_t bytes);
void refund(std::uint64_t bytes) noexcept;
// Whether `bytes` more would pass the budget of the render under way: the check of a builder
// that knows its result's size before it starts.
bool over_budget(std::uint64_t bytes);
// The bytes the budget of the render under way still takes; UINT64_MAX outside a render.
std::uint64_t budget_left();
// The render's error when the budget is passed.
std::string over_budget_error();

// Installs a budget of `limit` bytes for the renders on this thread while it lives.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

 private:
  std::uint64_t limit_;
  std::int64_t held_;
  std::uint64_t since_look_;
  std::int64_t resident_at_start_;
};

// What the heap takes beside the bytes asked for: its header and rounding.
inline constexpr std::uint64_t kChunkCost = 16;

// The allocator of the engine's containers: each block is charged to the budget.
template <typename T>
struct Charged {
  using value_type = T;
  Charged() noexcept = default;
  template <typename U>
  Charged(const Charged<U>&) noexcept {}
  static std::uint64_t cost(std::size_t n) { return n * sizeof(T) + kChunkCost; }
  T* allocate(std::size_t n) {
    if (n > PTRDIFF_MAX / sizeof(T)) throw std::bad_array_new_length();
    charge(cost(n));
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      refund(cost(n));
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::allocator<T>().deallocate(p, n);
    refund(cost(n));
  }
  template <typename U>
  bool operator==(const Charged<U>&) const noexcept {
    return true;
  }
};

// A shared object whose block (with its count) is charged.
template <typename T, typename... A>
std::shared_ptr<T> make_charged(A&&... args) {
  return std::allocate_shared<T>(Charged<T>(), std::forward<A>(args)...);
}

// Whether a T may be moved by copying its bytes, the old ones then forgotten as if moved from
// and destroyed. True of trivially copyable types, and of the engine's values (declared
// below): numbers and shared pointers in a variant, none pointing into itself.
template <typename T>
struct Relocatable : std::is_trivially_copyable<T> {};

// A vector for the items of lists and dicts whose block, charged to the budget, grows by
// realloc: items move as bytes, and glibc grows a block past its mmap threshold (32 MiB during
// a render, see MemoryBudget) by remapping its pages, so that the old block is not held beside
// the new one, as a copying vector holds it (one and a half times the list's size for a moment,
// in memory and in the budget's count). Each growth is charged what it adds; a block below the
// threshold may be copied, the two held for a moment, which costs at most 48 MiB beside the
// budget's count.
template <typename T>
class ChargedVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  ChargedVector() noexcept = default;
  explicit ChargedVector(size_type n) : ChargedVector() { resize(n); }
  ChargedVector(size_type n, const T& v) : ChargedVector() { assign(n, v); }
  template <std::input_iterator It>
  ChargedVector(It first, It last) : ChargedVector() {
    append(first, last);
  }
  ChargedVector(std::initializer_list<T> il) : ChargedVector() { append(il.begin(), il.end()); }
  ChargedVector(const ChargedVector& o) : ChargedVector() { append(o.begin(), o.end()); }
  ChargedVector(ChargedVector&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  ~ChargedVector() {
    clear();
    free_block();
  }
  ChargedVector& operator=(const ChargedVector& o) {
    if (this != &o) {
      ChargedVector copy(o);
      swap(copy);
    }
    return *this;
  }
  ChargedVector& operator=(ChargedVector&& o) noexcept {
    if (this != &o) {
      ChargedVector taken(std::move(o));
      swap(taken);
    }
    return *this;
  }
  ChargedVector& operator=(std::initializer_list<T> il) {
    assign(il.begin(), il.end());
    return *this;
  }

  void assign(size_type n, const T& v) {
    ChargedVector made;
    made.reserve(n);
    for (size_type i = 0; i < n; ++i) made.push_back(v);
    swap(made);
  }
  template <std::input_iterator It>
  void assign(It first, It last) {
    ChargedVector made(first, last);
    swap(made);
  }

  iterator begin() noexcept { return data_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator cbegin() const noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  static constexpr size_type max_size() noexcept { return PTRDIFF_MAX / sizeof(T); }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  // Room for exactly `n` items, where there is less.
  void reserve(size_type n) {
    if (n > capacity_) set_capacity(n);
  }
  void resize(size_type n) {
    if (n < size_) return truncate(n);
    if (n > capacity_) grow(n);
    while (size_ < n) {
      ::new (static_cast<void*>(data_ + size_)) T();
      ++size_;
    }
  }
  void resize(size_type n, const T& v) {
    if (n < size_) return truncate(n);
    const T copy(v);
    if (n > capacity_) grow(n);
    while (size_ < n) {
      ::new (static_cast<void*>(data_ + size_)) T(copy);
      ++size_;
    }
  }
  void clear() noexcept { truncate(0); }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  // The item is made before the block grows: an argument may be one of the items, which the
  // growth moves.
  template <typename... A>
  T& emplace_back(A&&... args) {
    if (size_ < capacity_) {
      ::new (static_cast<void*>(data_ + size_)) T(std::forward<A>(args)...);
    } else {
      T made(std::forward<A>(args)...);
      grow(size_ + 1);
      ::new (static_cast<void*>(data_ + size_)) T(std::move(made));
    }
    return data_[size_++];
  }
  void pop_back() noexcept { truncate(size_ - 1); }

  template <typename... A>
  iterator emplace(const_iterator at, A&&... args) {
    const size_type i = static_cast<size_type>(at - data_);
    T made(std::forward<A>(args)...);
    if (size_ == capacity_) grow(size_ + 1);
    std::memmove(static_cast<void*>(data_ + i + 1), static_cast<const void*>(data_ + i),
                 (size_ - i) * sizeof(T));
    ::new (static_cast<void*>(data_ + i)) T(std::move(made));
    ++size_;
    return data_ + i;
  }
  iterator insert(const_iterator at, const T& v) { return emplace(at, v); }
  iterator insert(const_iterator at, T&& v) { return emplace(at, std::move(v)); }
  // At the end, the items are made in place; elsewhere, or from this vector's own items, they
  // are made apart first, then moved into place as bytes.
  template <std::input_iterator It>
  iterator insert(const_iterator at, It first, It last) {
    const size_type i = static_cast<size_type>(at - data_);
    if (i == size_ && !overlaps(first, last)) {
      append(first, last);
      return data_ + i;
    }
    ChargedVector made(first, last);
    return place(i, made);
  }
  iterator insert(const_iterator at, size_type n, const T& v) {
    ChargedVector made(n, v);
    return place(static_cast<size_type>(at - data_), made);
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  // As a vector does: the items after the range are moved down over it, then the last ones
  // destroyed.
  iterator erase(const_iterator first, const_iterator last) {
    const size_type i = static_cast<size_type>(first - data_);
    const size_type n = static_cast<size_type>(last - first);
    if (n == 0) return data_ + i;
    std::move(data_ + i + n, data_ + size_, data_ + i);
    truncate(size_ - n);
    return data_ + i;
  }

  void swap(ChargedVector& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }
  friend void swap(ChargedVector& a, ChargedVector& b) noexcept { a.swap(b); }

 private:
  static std::uint64_t cost(size_type n) { return n ? n * sizeof(T) + kChunkCost : 0; }

  // Moves the items of `made` in before item `i`, as bytes.
  iterator place(size_type i, ChargedVector& made) {
    const size_type n = made.size_;
    if (n == 0) return data_ + i;
    if (capacity_ - size_ < n) grow(size_ + n);
    std::memmove(static_cast<void*>(data_ + i + n), static_cast<const void*>(data_ + i),
                 (size_ - i) * sizeof(T));
    std::memcpy(static_cast<void*>(data_ + i), static_cast<const void*>(made.data_), n * sizeof(T));
    size_ += n;
    made.size_ = 0;  // moved as bytes: nothing left to destroy
    return data_ + i;
  }

  // Room for a range is made once; an empty vector takes exactly its length.
  template <std::input_iterator It>
  void append(It first, It last) {
    if constexpr (std::forward_iterator<It>) {
      const auto n = static_cast<size_type>(std::distance(first, last));
      if (n > capacity_ - size_) empty() ? reserve(n) : grow(size_ + n);
    }
    for (; first != last; ++first) emplace_back(*first);
  }

  template <typename It>
  bool overlaps(It first, It last) const {
    if constexpr (std::contiguous_iterator<It>) {
      if (first == last || !data_) return false;
      const auto* b = static_cast<const void*>(std::to_address(first));
      return std::less_equal<const void*>()(static_cast<const void*>(data_), b) &&
             std::less<const void*>()(b, static_cast<const void*>(data_ + size_));
    } else {
      // Only a contiguous iterator can point into the block.
      (void)first, (void)last;
      return false;
    }
  }

  // Room for `n` items, past the capacity: twice the capacity, as a vector grows, so that a
  // list grown an item at a time is moved a few dozen times in all (an eighth more each time
  // took six times as many growths, each a copy below the mmap threshold). Where doubling would
  // pass the budget, half the budget left, so that the list can still fill it in a few steps
  // and leaves room for what else the render makes; at least `n`.
  void grow(size_type n) {
    if (n > max_size()) throw std::bad_array_new_length();
    size_type room = std::max(n, std::min(capacity_ * 2, max_size()));
    if (room > n && over_budget(cost(room) - cost(capacity_))) {
      const std::uint64_t half = budget_left() / 2 / sizeof(T);
      room = std::max(n, capacity_ + static_cast<size_type>(
                                         std::min<std::uint64_t>(half, max_size() - capacity_)));
    }
    set_capacity(room);
  }

  void set_capacity(size_type n) {
    static_assert(Relocatable<T>::value && std::is_nothrow_move_constructible_v<T> &&
                  alignof(T) <= alignof(std::max_align_t));
    if (n > max_size()) throw std::bad_array_new_length();
    const std::uint64_t more = cost(n) - cost(capacity_);
    charge(more);
    void* block = std::realloc(static_cast<void*>(data_), n * sizeof(T));
    if (!block) {
      refund(more);
      throw std::bad_alloc();
    }
    data_ = static_cast<T*>(block);
    capacity_ = n;
  }

  void truncate(size_type n) noexcept {
    while (size_ > n) data_[--size_].~T();
  }

  void free_block() noexcept {
    std::free(static_cast<void*>(data_));
    refund(cost(capacity_));
    data_ = nullptr;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
};

using Values = ChargedVector<Value>;

// Python's type of a sequence that is not a list or tuple of its own: a dict's views (printed as
// "dict_keys([...])") or an iterator's type ("generator") for a filter's lazy result. One byte,
// so that a plain list or tuple pays nothing for it.
class SeqKind {
 public:
  constexpr SeqKind() = default;
  static const SeqKind kDictKeys, kDictValues, kDictItems, kGenerator, kListReverse, kDictReverse;
  bool empty() const { return id_ == 0; }
  operator std::string_view() const { return kNames[id_]; }
  friend bool operator==(SeqKind a, SeqKind b) { return a.id_ == b.id_; }

 private:
  static constexpr std::string_view kNames[] = {"",
                                                "dict_keys",
                                                "dict_values",
                                                "dict_items",
                                                "generator",
                                                "list_reverseiterator",
                                                "dict_reversekeyiterator"};
  constexpr explicit SeqKind(std::uint8_t id) : id_(id) {}
  std::uint8_t id_ = 0;
};
inline constexpr SeqKind SeqKind::kDictKeys{1}, SeqKind::kDictValues{2}, SeqKind::kDictItems{3},
    SeqKind::kGenerator{4}, SeqKind::kListReverse{5}, SeqKind::kDictReverse{6};

// The names of a named tuple's items: groupby's groups are the one kind. One byte beside the
// items, as a plain tuple pays nothing for names it does not have.
class FieldNames {
 public:
  constexpr FieldNames() = default;
  static constexpr FieldNames group() { return FieldNames(1); }  // grouper, list
  bool empty() const { return id_ == 0; }
  std::size_t size() const { return empty() ? 0 : 2; }
  std::string_view operator[](std::size_t i) const { return i == 0 ? "grouper" : "list"; }

 private:
  constexpr explicit FieldNames(std::uint8_t id) : id_(id) {}
  std::uint8_t id_ = 0;
};

// Containers nest to any depth (a loop can wrap a list a million times), so they free their
// nested containers and objects one after another rather than by recursion.
struct ListData {
  ListData() = default;
  ListData(const ListData&) = default;
  ListData(ListData&&) = default;
  ListData& operator=(const ListData&) = default;
  ListData& operator=(ListData&&) = default;
  ~ListData();

  Values items;
  bool tuple = false;
  FieldNames fields;  // a named tuple's (groupby's groups)
  // Either kind can be iterated but not indexed, and an iterator has no length or end.
  SeqKind kind;

  bool view() const {
    return kind == SeqKind::kDictKeys || kind == SeqKind::kDictValues ||
           kind == SeqKind::kDictItems;
  }
  bool iterator() const { return !kind.empty() && !view(); }
};

using Pairs = ChargedVector<std::pair<Value, Value>>;

struct DictData {
  DictData() = default;
  DictData(const DictData&) = default;
  DictData(DictData&&) = default;
  DictData& operator=(const DictData&) = default;
  DictData& operator=(DictData&&) = default;
  ~DictData();

  // The items in insertion order.
  const Pairs& items() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  // A repeated key keeps its first place and takes the new value, as Python's dict does.
  void put(Value key, Value value);
  // Makes room for `n` items, so that putting them neither moves the items nor builds the
  // index again and again.
  void reserve(std::size_t n);
  // Removes the item of `key` and gives its value; nullopt when there is none.
  std::optional<Value> take(const Value& key);
  // Removes the last item and gives it; nullopt when there is none.
  std::optional<std::pair<Value, Value>> take_last();
  void clear();
  // The items, for a dict about to be freed to give up what it holds.
  Pairs& release();

 private:
  // Where the item of `key` is in `items_`.
  std::optional<std::size_t> position(const Value& key) const;
  // The same for a key that is a text: `same` tells the key of an item that equals it.
  template <typename Same>
  std::optional<std::size_t> position(std::size_t hash, const Same& same) const;
  void erase(std::size_t at);
  // Drops the items removed, which `items_` keeps in place (their key a null object) while
  // the index points past them, so that removing one is not a shift of all after it.
  void compact() const;
  // Positions of the items by their keys' hash, built on the first lookup in a dict past a
  // few items so that finding a key is not a scan; empty when not built. Each slot holds a
  // position plus one (0: free), and 32 bits of its key's hash beside it.
  void index(std::size_t at, std::size_t hash) const;
  void unindex(std::size_t at);
  mutable Pairs items_;
  mutable std::size_t dead_ = 0;  // removed items still in `items_`
  using Slot = std::pair<std::uint32_t, std::uint32_t>;
  mutable std::vector<Slot, Charged<Slot>> index_;
};

// A string value's text, shared by every value that holds it and never changed once made, so
// that passing a long text around copies no bytes. Its length in code points, whether it is all
// ASCII and its hash are worked out when first asked and kept. Its bytes are charged to the
// budget while it lives.
class StrData {
 public:
  explicit StrData(std::string bytes);
  StrData(std::string bytes, std::size_t length, bool ascii);
  StrData(const StrData&) = delete;
  StrData& operator=(const StrData&) = delete;
  ~StrData();

  const std::string& bytes() const { return bytes_; }
  std::size_t length() const { return shape().first; }
  bool ascii() const { return shape().second; }
  // Whether the length and kind are known without reading the text.
  bool measured() const { return (word_.load(std::memory_order_relaxed) & kKnown) != 0; }
  std::size_t hash() const;

 private:
  // One word keeps the length and kind and the hash, so that a text is a block of 64 bytes
  // beside its bytes: kKnown, kAscii and the length in code points above 32 bits (a length
  // that does not fit is worked out each time), the hash below (0: not known yet).
  static constexpr std::uint64_t kKnown = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kAscii = std::uint64_t{1} << 62;
  static constexpr unsigned kLengthShift = 32;
  static constexpr std::uint64_t kMaxKept = (std::uint64_t{1} << 30) - 1;
  std::pair<std::size_t, bool> shape() const;
  void keep_shape(std::size_t length, bool ascii) const;
  // The heap block of the bytes, as charged.
  std::uint64_t heap() const;

  std::string bytes_;
  // Relaxed, and set by or-ing bits in: racing readers of a shared constant work out the same
  // value.
  mutable std::atomic<std::uint64_t> word_{0};
};

using StrPtr = std::shared_ptr<const StrData>;
using ListPtr = std::shared_ptr<ListData>;
using DictPtr = std::shared_ptr<DictData>;
using ObjectPtr = std::shared_ptr<Object>;

struct Value {
  struct Undefined {
    // The message an error about this value gives; shared, so that a value stays small.
    std::shared_ptr<const StrData> hint;
  };
  struct None {};
  using Data = std::variant<Undefined, None, bool, std::int64_t, double, StrPtr, ListPtr, DictPtr,
                            ObjectPtr>;
  Data data;

  Value() : data(Undefined{}) {}
  Value(Data d) : data(std::move(d)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(bool b) : data(b) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}

  static Value none() { return Value(Data(None{})); }
  static Value undefined(std::string hint);
  // A text whose length in code points and kind are known already (the parts it was made of).
  static Value measured(std::string s, std::size_t length, bool ascii);
  static Value list(Values items, bool tuple = false);
  // A list with a `kind` of ListData.
  static Value sequence(Values items, SeqKind kind);
  static Value dict(DictData d);
  static Value of(ObjectPtr o) { return Value(Data(std::move(o))); }

  bool is_undefined() const { return std::holds_alternative<Undefined>(data); }
  bool is_none() const { return std::holds_alternative<None>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_string() const { return std::holds_alternative<StrPtr>(data); }
  const std::string* string() const {
    auto* p = std::get_if<StrPtr>(&data);
    return p ? &(*p)->bytes() : nullptr;
  }
  const StrData* text() const {
    auto* p = std::get_if<StrPtr>(&data);
    return p ? p->get() : nullptr;
  }
  const ListData* list() const;
  const DictData* dict() const;
  Object* object() const;
};

template <>
struct Relocatable<Value> : std::true_type {};
template <>
struct Relocatable<std::pair<Value, Value>> : std::true_type {};

// Arguments of a call: positional ones, then keyword ones in the order written.
struct Args {
  Values positional;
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
namespace detail {
extern thread_local bool faulted;  // whether a fault is recorded
extern thread_local std::uint64_t work;
std::optional<std::string> take_recorded_fault();
}  // namespace detail
inline bool has_fault() {
  return detail::faulted;
}
inline std::optional<std::string> take_fault() {
  if (!detail::faulted) return std::nullopt;
  return detail::take_recorded_fault();
}
// Starts a new work budget for the comparisons of one operation.
inline void reset_work() {
  detail::work = 0;
}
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
std::expected<void, std::string> sort_values(Values& items, const Values& keys, bool reverse);
using Order = std::vector<std::size_t, Charged<std::size_t>>;
// The positions of `keys` in the order that sort puts them; with `rows`, each key compares as
// a list of that one key would (equal keys need no order).
std::expected<Order, std::string> sort_order(const Values& keys, bool reverse, bool rows = false);
// A hash that agrees with `equal` on hashable values (1, 1.0 and true hash alike), so that
// finding equal values among many takes hashing, not comparing each with each.
std::size_t hash_value(const Value& v);
std::string str(const Value& v);
std::string repr(const Value& v);
std::string float_repr(double d);

std::optional<std::int64_t> as_int(const Value& v);  // int or bool
std::optional<double> as_number(const Value& v);     // int, bool or float
// The elements iteration gives: characters of a string, keys of a dict, items of a list.
std::expected<Values, std::string> iterate(const Value& v);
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
  // A string value's text, whose kind is known: an ASCII one is not read at all.
  explicit CodePoints(const StrData& t);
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
  std::vector<std::uint32_t, Charged<std::uint32_t>> starts_;
  std::vector<std::size_t, Charged<std::size_t>> wide_;
  void index();
};
// The text must outlive the result.
CodePoints code_points(std::string_view s);
std::size_t code_point_count(std::string_view s);
// The room to reserve for a text of `n` bytes: past 64 KiB rounded up to an eighth of its
// power of two. A text grown a step at a time in a loop then takes blocks of the sizes just
// freed, where exact sizes, each larger than the last, would each be a fresh mapping of
// pages from the system.
std::size_t room_for(std::size_t n);
// The length in code points of UTF-8 text, and whether it is all ASCII.
std::pair<std::size_t, bool> measure_text(std::string_view s);

// No text a template builds, nor the rendered output, may pass kMaxSize bytes; everything
// together, the memory budget (kMaxMemory). Builders of texts check before they allocate, so
// that no template can ask for unbounded memory.
inline constexpr std::uint64_t kMaxSize = std::uint64_t{64} << 20;
// The error when a text of `count` parts of `unit` bytes each would pass the limit; nullopt
// when it fits.
std::optional<std::string> too_large(std::uint64_t count, std::uint64_t unit = 1);
// The budget's error when `count` times `per` values more would pass it; nullopt when they
// fit. Containers are charged as they grow in any case; a builder that knows its result's
// length asks first, so that it fails before the work.
std::optional<std::string> list_too_large(std::uint64_t count, std::uint64_t per = 1);
// A built-in's result past the limit becomes its error: the last check on every value a filter
// or method builds, behind the checks builders make before they allocate.
Result within_limit(Result r);

}  // namespace qm::support::tmpl
