/*
 * Decodes JSON records, enums and scalar values from a JsonReader and turns records back into
 * ordered JSON. A record is driven by its field table: read_json_record looks at the first
 * character and hands over to the object or array form, which calls the matching field's read
 * function on the untyped output pointer. Those functions lead back to the value decoders further
 * down, so nested records recurse through the same reader. On success enter is paired with leave
 * and a pushed path entry with pop_path; a failed read can leave them unpaired, so the reader
 * should not be used on afterwards.
 */
#include "support/json/json_decode.hpp"

namespace qm::support {

std::string JsonRecordInfo::expecting() const {
  return fmt::format("struct {}", name);
}

std::string JsonRecordInfo::array_expecting() const {
  return fmt::format("struct {} with {} element{}", name, fields.size(),
                     fields.size() == 1 ? "" : "s");
}

// The result indexes both `fields` and the object reader's `seen` without a range check, so a
// key_matcher must return values below fields.size(). Its answer is final: nullopt from it does
// not start the search. In the search, the first declared field wins when two share a key or
// alias.
std::optional<std::size_t> JsonRecordInfo::match(std::string_view key) const {
  if (key_matcher) return key_matcher(key);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
    for (auto a : fields[i].aliases)
      if (a == key) return i;
  }
  return std::nullopt;
}

// The views point at the text the record was declared with; nothing is copied. Aliases follow
// their own field's key, so the unknown-field error lists names in declaration order.
std::vector<std::string_view> JsonRecordInfo::keys() const {
  std::vector<std::string_view> out;
  for (const auto& f : fields) {
    out.push_back(f.key);
    for (auto a : f.aliases) out.push_back(a);
  }
  return out;
}

namespace {

JsonResult<void> read_record_object(JsonReader& r, const JsonRecordInfo& record, void* out) {
  if (auto k = r.enter(); !k) return k;
  // Tracked by field index rather than by key text, so a key and its alias count as the same
  // field: "id" followed by "mount_id" is a duplicate when one is an alias of the other.
  std::vector<bool> seen(record.fields.size(), false);
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    auto index = record.match(*key);
    if (!index) {
      // Checked before the colon and value are read, so a denied key is reported ahead of any
      // fault in its value.
      if (record.deny_unknown_fields)
        return std::unexpected(r.error(json_text::unknown_field(*key, record.keys())));
      if (auto k = r.colon(); !k) return k;
      r.push_key(std::move(*key));
      if (auto k = r.skip_value(); !k) return k;
      r.pop_path();
      continue;
    }
    const auto& field = record.fields[*index];
    // Refused before the second value is read.
    if (seen[*index]) return std::unexpected(r.error(json_text::duplicate_field(field.key)));
    if (auto k = r.colon(); !k) return k;
    // The path gets the key as the document spelled it, possibly an alias. The string is moved
    // from here, so later code must use `field.key`.
    r.push_key(std::move(*key));
    if (auto k = field.read(r, out); !k) return k;
    r.pop_path();
    seen[*index] = true;
  }
  r.leave();
  if (auto k = r.end_map(); !k) return k;
  // Runs only once the object has closed properly, so a syntax error takes precedence over a
  // missing field.
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (!seen[i] && record.fields[i].required)
      return std::unexpected(r.error(json_text::missing_field(record.fields[i].key)));
  }
  return {};
}

JsonResult<void> read_record_array(JsonReader& r, const JsonRecordInfo& record, void* out) {
  if (auto k = r.enter(); !k) return k;
  bool first = true;
  bool ended = false;
  // Counts values actually read, which can fall behind `i`. With three fields, the second optional
  // and the third required, the input [1] fails at i = 2 but reports length 1.
  std::size_t count = 0;
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto& field = record.fields[i];
    // Once the end is seen, next_element is not asked again; the remaining passes only look for a
    // required field.
    if (!ended) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      ended = !*more;
    }
    if (ended) {
      if (!field.required) continue;  // keeps its default
      r.leave();
      // The array is closed first, so an error from end_seq is returned in place of the length
      // error.
      if (auto k = r.end_seq(); !k) return k;
      return std::unexpected(r.error(json_text::invalid_length(count, record.array_expecting())));
    }
    r.push_index(i);
    if (auto k = field.read(r, out); !k) return k;
    r.pop_path();
    ++count;
  }
  r.leave();
  return r.end_seq();
}

}  // namespace

JsonResult<void> read_json_record(JsonReader& r, const JsonRecordInfo& record, void* out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (*c == '{') return read_record_object(r, record, out);
  // With array_form off, a '[' falls through to the same type error as a number or a string.
  if (*c == '[' && record.array_form) return read_record_array(r, record, out);
  return std::unexpected(r.invalid_type_here(record.expecting()));
}

// Returns the position in `names`, which the caller casts straight to the enum. The names must
// therefore follow enumerators numbered from 0: with names "a", "b", the text "b" gives 1.
JsonResult<std::size_t> read_json_enum(JsonReader& r, const std::vector<std::string_view>& names) {
  auto find = [&](const std::string& s) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::unexpected(r.error(json_text::unknown_variant(s, names)));
  };
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (*c == '"') {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    return find(*s);
  }
  if (*c != '{') return std::unexpected(r.peek_error("expected value"));
  // {"variant": null}
  if (auto k = r.enter(); !k) return std::unexpected(std::move(k.error()));
  if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  // The name is looked up before the colon, so an unknown variant is reported whatever value
  // follows it.
  auto index = find(*s);
  if (!index) return index;
  if (auto k = r.colon(); !k) return std::unexpected(std::move(k.error()));
  if (r.peek_ws() == 'n') {
    r.eat();
    if (auto k = r.read_ident("ull"); !k) return std::unexpected(std::move(k.error()));
  } else {
    return std::unexpected(r.invalid_type_here("unit"));
  }
  auto end = r.peek_ws();
  if (!end) return std::unexpected(r.error("EOF while parsing an object"));
  // A comma lands here too, so an object with a second member is refused.
  if (*end != '}') return std::unexpected(r.error("expected value"));
  r.eat();
  r.leave();
  return index;
}

nlohmann::ordered_json write_json_record(const JsonRecordInfo& record, const void* in) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& f : record.fields) {
    auto v = f.write(in);
    // Both conditions are needed: a null from a field that is not optional, or one marked
    // write_null(), is still written.
    if (v.is_null() && f.skip_write_if_null) continue;
    out[std::string(f.key)] = std::move(v);
  }
  return out;
}

JsonResult<void> JsonDecode<std::string>::read(JsonReader& r, std::string& out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (*c != '"') return std::unexpected(r.invalid_type_here(expecting()));
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

JsonResult<void> JsonDecode<bool>::read(JsonReader& r, bool& out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (*c == 't' || *c == 'f') {
    r.eat();
    // `c` is a copy of the peeked character, so it still tells true from false after eat() has
    // moved on. `out` changes only once the whole word has matched.
    if (auto k = r.read_ident(*c == 't' ? "rue" : "alse"); !k) return k;
    out = *c == 't';
    return {};
  }
  return std::unexpected(r.invalid_type_here(expecting()));
}

namespace {
// A leading '+' or '.' is not accepted, so such input gets the caller's type error instead of
// reaching read_number.
bool starts_number(unsigned char c) {
  return c == '-' || (c >= '0' && c <= '9');
}
}  // namespace

JsonResult<std::int64_t> read_json_signed(JsonReader& r, std::int64_t min, std::int64_t max,
                                          std::string_view expecting) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (!starts_number(*c)) return std::unexpected(r.invalid_type_here(expecting));
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      // Compared as unsigned so that values above the int64 range are not wrapped by the cast.
      // This relies on `max` not being negative. For i8, 200 exceeds 127 and becomes an invalid
      // value error.
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      break;
    case JsonNumber::Kind::Signed:
      if (n->i >= min && n->i <= max) return n->i;
      break;
    // A Float is a wrong type even when it has no fractional part, while an integer outside the
    // range is a wrong value.
    case JsonNumber::Kind::Float:
      return std::unexpected(r.error(json_text::invalid_type(n->found(), expecting)));
  }
  return std::unexpected(r.error(json_text::invalid_value(n->found(), expecting)));
}

JsonResult<std::uint64_t> read_json_unsigned(JsonReader& r, std::uint64_t max,
                                             std::string_view expecting) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (!starts_number(*c)) return std::unexpected(r.invalid_type_here(expecting));
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      if (n->u <= max) return n->u;
      break;
    // Refused without looking at the number, so -5 for a u16 is an invalid value.
    case JsonNumber::Kind::Signed:
      break;
    case JsonNumber::Kind::Float:
      return std::unexpected(r.error(json_text::invalid_type(n->found(), expecting)));
  }
  return std::unexpected(r.error(json_text::invalid_value(n->found(), expecting)));
}

JsonResult<double> read_json_f64(JsonReader& r, std::string_view expecting) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.eof_value());
  if (!starts_number(*c)) return std::unexpected(r.invalid_type_here(expecting));
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(n->u);
    case JsonNumber::Kind::Signed:
      return static_cast<double>(n->i);
    case JsonNumber::Kind::Float:
      break;
  }
  return n->f;
}

JsonResult<void> JsonDecode<nlohmann::json>::read(JsonReader& r, nlohmann::json& out) {
  auto v = r.read_value<nlohmann::json>();
  if (!v) return std::unexpected(std::move(v.error()));
  // Assigned only after the whole value was read, so a failure leaves `out` as it was.
  out = std::move(*v);
  return {};
}

JsonResult<void> JsonDecode<nlohmann::ordered_json>::read(JsonReader& r,
                                                          nlohmann::ordered_json& out) {
  auto v = r.read_value<nlohmann::ordered_json>();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace qm::support
