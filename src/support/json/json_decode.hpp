#pragma once

// Declarative decoding of JSON records on top of the strict reader.
//
// A record declares its fields once, next to the type (found by argument-dependent lookup):
//
//   const qm::support::JsonRecord<Mount>& json_record(std::type_identity<Mount>) {
//     static const qm::support::JsonRecord<Mount> r{"Mount", {
//         qm::support::json_field("id", &Mount::id).alias("mount_id"),
//         qm::support::json_field("path", &Mount::path),
//         qm::support::json_field("read_only", &Mount::read_only).defaulted(),
//     }};
//     return r;
//   }
//
// Fields of type std::optional<U> may be absent or null; other fields are required unless
// `defaulted()`, in which case an absent member keeps the member's default initialiser (null
// still fails). Records are read from an object or, unless switched off, from an array of
// the field values in declaration order; an array that ends early leaves the later fields
// at their defaults, or fails with "invalid length {count}, expected struct X with N
// elements" when a required field is not reached. Keys naming no field are skipped unless
// the record denies them; a field met twice fails with "duplicate field `{}`" before its
// second value is read; missing required fields are named in declaration order. Enums
// declare their wire names the same way with `json_enum`, in the order of their
// enumerators.
//
// Entry points: decode_json<T> (errors with line and column), decode_json_path<T> (errors
// also with the JSON path, "items[2].id"), decode_json_value<T> for a parsed value, and
// to_ordered_json for writing a record back with its fields in declaration order.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json/json.hpp"
#include "support/json/json_write.hpp"

namespace qm::support {

template <typename T>
struct JsonDecode;  // read(JsonReader&, T&) and expecting(), per value type

template <typename T>
struct JsonEncode;  // write(const T&) -> nlohmann::ordered_json

// One field of a record, type-erased over the record.
struct JsonFieldInfo {
  std::string_view key;
  std::vector<std::string_view> aliases;
  bool required = true;
  std::function<JsonResult<void>(JsonReader&, void*)> read;
  std::function<nlohmann::ordered_json(const void*)> write;
  bool skip_write_if_null = false;
};

template <typename T>
struct JsonField {
  JsonFieldInfo info;

  // Another key that fills the same field (errors still name `key`).
  JsonField alias(std::string_view other) && {
    info.aliases.push_back(other);
    return std::move(*this);
  }
  // Absent member: keep the member's default initialiser.
  JsonField defaulted() && {
    info.required = false;
    return std::move(*this);
  }
  // Writers write null for an absent optional member rather than leaving it out.
  JsonField write_null() && {
    info.skip_write_if_null = false;
    return std::move(*this);
  }
};

template <typename M>
inline constexpr bool is_json_optional_v = false;
template <typename U>
inline constexpr bool is_json_optional_v<std::optional<U>> = true;

template <typename T, typename M>
JsonField<T> json_field(std::string_view key, M T::*member) {
  JsonField<T> f;
  f.info.key = key;
  f.info.required = !is_json_optional_v<M>;
  f.info.skip_write_if_null = is_json_optional_v<M>;
  f.info.read = [member](JsonReader& r, void* out) {
    return JsonDecode<M>::read(r, static_cast<T*>(out)->*member);
  };
  f.info.write = [member](const void* in) {
    return JsonEncode<M>::write(static_cast<const T*>(in)->*member);
  };
  return f;
}

struct JsonRecordInfo {
  std::string_view name;  // "SandboxInfo": quoted as "struct SandboxInfo"
  std::vector<JsonFieldInfo> fields;
  bool deny_unknown_fields = false;
  bool array_form = true;
  // Maps a key to a field index when a record keeps its own key table; else `fields`
  // (keys and aliases) are searched.
  std::optional<std::size_t> (*key_matcher)(std::string_view key) = nullptr;

  std::string expecting() const;        // "struct X"
  std::string array_expecting() const;  // "struct X with N elements"
  std::optional<std::size_t> match(std::string_view key) const;
  std::vector<std::string_view> keys() const;
};

template <typename T>
struct JsonRecord {
  JsonRecordInfo info;

  JsonRecord(std::string_view name, std::vector<JsonField<T>> fields,
             bool deny_unknown_fields = false, bool array_form = true) {
    info.name = name;
    info.deny_unknown_fields = deny_unknown_fields;
    info.array_form = array_form;
    for (auto& f : fields) info.fields.push_back(std::move(f.info));
  }
};

template <typename E>
struct JsonEnum {
  std::vector<std::string_view> names;  // wire names, in the order of the enumerators
};

void json_record() = delete;
void json_enum() = delete;

template <typename T>
concept JsonRecordType = requires {
  { json_record(std::type_identity<T>{}) } -> std::convertible_to<const JsonRecord<T>&>;
};

template <typename E>
concept JsonEnumType = std::is_enum_v<E> && requires {
  { json_enum(std::type_identity<E>{}) } -> std::convertible_to<const JsonEnum<E>&>;
};

// Reads a record into `out`, whose members hold their defaults.
[[nodiscard]] JsonResult<void> read_json_record(JsonReader& r, const JsonRecordInfo& record,
                                                void* out);
// Reads an enum: a string, or an object with the value as its only key and null.
[[nodiscard]] JsonResult<std::size_t> read_json_enum(JsonReader& r,
                                                     const std::vector<std::string_view>& names);
nlohmann::ordered_json write_json_record(const JsonRecordInfo& record, const void* in);

// ---- value types ----

template <>
struct JsonDecode<std::string> {
  static std::string_view expecting() { return "a string"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, std::string& out);
};

template <>
struct JsonDecode<bool> {
  static std::string_view expecting() { return "a boolean"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, bool& out);
};

// Reads an integer of the given range; `expecting` names it ("u16", "i64").
[[nodiscard]] JsonResult<std::int64_t> read_json_signed(JsonReader& r, std::int64_t min,
                                                        std::int64_t max,
                                                        std::string_view expecting);
[[nodiscard]] JsonResult<std::uint64_t> read_json_unsigned(JsonReader& r, std::uint64_t max,
                                                           std::string_view expecting);
[[nodiscard]] JsonResult<double> read_json_f64(JsonReader& r, std::string_view expecting);

template <std::integral I>
requires(!std::same_as<I, bool>) struct JsonDecode<I> {
  static std::string expecting() {
    return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8);
  }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      auto v = read_json_signed(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                expecting());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    } else {
      auto v = read_json_unsigned(r, std::numeric_limits<I>::max(), expecting());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    }
    return {};
  }
};

template <std::floating_point F>
struct JsonDecode<F> {
  static std::string expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, F& out) {
    auto v = read_json_f64(r, expecting());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<F>(*v);
    return {};
  }
};

template <typename U>
struct JsonDecode<std::optional<U>> {
  static auto expecting() { return JsonDecode<U>::expecting(); }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, std::optional<U>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      if (auto k = r.read_ident("ull"); !k) return k;
      out.reset();
      return {};
    }
    U value{};
    if (auto k = JsonDecode<U>::read(r, value); !k) return k;
    out = std::move(value);
    return {};
  }
};

template <typename U>
struct JsonDecode<std::vector<U>> {
  static std::string_view expecting() { return "a sequence"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, std::vector<U>& out) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.eof_value());
    if (*c != '[') return std::unexpected(r.invalid_type_here(expecting()));
    if (auto k = r.enter(); !k) return k;
    out.clear();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Each element's room in the vector, with the spare room of its growth.
      if (auto k = r.charge(2 * sizeof(U)); !k) return k;
      r.push_index(i);
      U value{};
      if (auto k = JsonDecode<U>::read(r, value); !k) return k;
      r.pop_path();
      out.push_back(std::move(value));
    }
    r.leave();
    return r.end_seq();
  }
};

// A map with text keys; a key given twice fails.
template <typename U>
struct JsonDecode<std::map<std::string, U>> {
  static std::string_view expecting() { return "a map"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, std::map<std::string, U>& out) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.eof_value());
    if (*c != '{') return std::unexpected(r.invalid_type_here(expecting()));
    if (auto k = r.enter(); !k) return k;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = r.next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto key = r.read_string();
      if (!key) return std::unexpected(std::move(key.error()));
      if (out.contains(*key)) return std::unexpected(r.error(json_text::duplicate_field(*key)));
      if (auto k = r.colon(); !k) return k;
      // The map's node: its links, the key and the value.
      if (auto k = r.charge(64 + sizeof(std::pair<const std::string, U>) + key->size()); !k)
        return k;
      r.push_key(*key);
      U value{};
      if (auto k = JsonDecode<U>::read(r, value); !k) return k;
      r.pop_path();
      out.emplace(std::move(*key), std::move(value));
    }
    r.leave();
    return r.end_map();
  }
};

// A pair is a JSON array of exactly two values.
template <typename A, typename B>
struct JsonDecode<std::pair<A, B>> {
  static std::string_view expecting() { return "a tuple of size 2"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, std::pair<A, B>& out) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.eof_value());
    if (*c != '[') return std::unexpected(r.invalid_type_here(expecting()));
    if (auto k = r.enter(); !k) return k;
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        r.leave();
        auto end = r.end_seq();
        (void)end;
        return std::unexpected(r.error(json_text::invalid_length(i, expecting())));
      }
      r.push_index(i);
      JsonResult<void> k =
          i == 0 ? JsonDecode<A>::read(r, out.first) : JsonDecode<B>::read(r, out.second);
      if (!k) return k;
      r.pop_path();
    }
    r.leave();
    return r.end_seq();
  }
};

template <>
struct JsonDecode<nlohmann::json> {
  static std::string_view expecting() { return "any valid JSON value"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, nlohmann::json& out);
};

template <>
struct JsonDecode<nlohmann::ordered_json> {
  static std::string_view expecting() { return "any valid JSON value"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, nlohmann::ordered_json& out);
};

template <JsonRecordType T>
struct JsonDecode<T> {
  static std::string expecting() { return json_record(std::type_identity<T>{}).info.expecting(); }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, T& out) {
    return read_json_record(r, json_record(std::type_identity<T>{}).info, &out);
  }
};

template <JsonEnumType E>
struct JsonDecode<E> {
  static std::string_view expecting() { return "enum"; }
  [[nodiscard]] static JsonResult<void> read(JsonReader& r, E& out) {
    auto i = read_json_enum(r, json_enum(std::type_identity<E>{}).names);
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
  }
};

// ---- writing ----

template <typename T>
struct JsonEncode {
  static nlohmann::ordered_json write(const T& v) {
    if constexpr (JsonRecordType<T>) {
      return write_json_record(json_record(std::type_identity<T>{}).info, &v);
    } else if constexpr (JsonEnumType<T>) {
      return std::string(json_enum(std::type_identity<T>{}).names.at(static_cast<std::size_t>(v)));
    } else if constexpr (std::same_as<T, nlohmann::json>) {
      return nlohmann::ordered_json::parse(v.dump());
    } else {
      return nlohmann::ordered_json(v);
    }
  }
};

template <typename U>
struct JsonEncode<std::optional<U>> {
  static nlohmann::ordered_json write(const std::optional<U>& v) {
    return v ? JsonEncode<U>::write(*v) : nlohmann::ordered_json(nullptr);
  }
};

template <typename U>
struct JsonEncode<std::vector<U>> {
  static nlohmann::ordered_json write(const std::vector<U>& v) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(JsonEncode<U>::write(e));
    return out;
  }
};

template <typename U>
struct JsonEncode<std::map<std::string, U>> {
  static nlohmann::ordered_json write(const std::map<std::string, U>& v) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) out[k] = JsonEncode<U>::write(e);
    return out;
  }
};

template <typename A, typename B>
struct JsonEncode<std::pair<A, B>> {
  static nlohmann::ordered_json write(const std::pair<A, B>& v) {
    return nlohmann::ordered_json::array(
        {JsonEncode<A>::write(v.first), JsonEncode<B>::write(v.second)});
  }
};

// ---- entry points ----

struct JsonDecodeOptions {
  std::size_t max_depth = 128;
  // Stop after the value instead of requiring only whitespace after it.
  bool allow_trailing = false;
};

template <typename T>
[[nodiscard]] JsonResult<T> read_json_document(std::string_view text,
                                               JsonDecodeOptions options = {}) {
  JsonReader reader(text, JsonParseOptions{options.max_depth, false});
  T value{};
  if (auto k = JsonDecode<T>::read(reader, value); !k) return std::unexpected(std::move(k.error()));
  if (!options.allow_trailing) {
    if (auto k = reader.end(); !k) return std::unexpected(std::move(k.error()));
  }
  return value;
}

// Decodes a whole text; errors carry line and column.
template <typename T>
[[nodiscard]] std::expected<T, JsonError> decode_json(std::string_view text,
                                                      JsonDecodeOptions options = {}) {
  auto r = read_json_document<T>(text, options);
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

// Decodes a whole text; errors also carry the JSON path of the failing value.
template <typename T>
[[nodiscard]] std::expected<T, JsonPathError> decode_json_path(std::string_view text,
                                                               JsonDecodeOptions options = {}) {
  return read_json_document<T>(text, options);
}

// Decodes an already parsed value. Errors carry no position: there is no text to point into.
template <typename T, typename BasicJson>
requires std::same_as<BasicJson, nlohmann::json> || std::same_as<BasicJson, nlohmann::ordered_json>
[[nodiscard]] std::expected<T, JsonPathError> decode_json_value(const BasicJson& value) {
  auto r = read_json_document<T>(compact_json(value));
  if (!r) {
    r.error().error.line = 0;
    r.error().error.column = 0;
    return std::unexpected(std::move(r.error()));
  }
  return std::move(*r);
}

template <typename T>
nlohmann::ordered_json to_ordered_json(const T& value) {
  return JsonEncode<T>::write(value);
}

}  // namespace qm::support
