/*
 * Reads the fast-clone manifest from JSON by way of tables that tie each key to a struct member,
 * and writes its refs, packs and blobs back through the same tables. `parse_fast_clone_manifest`
 * calls `read_record` with the manifest's table, and the `JsonDecode` specializations lead back to
 * `read_record` for the nested records, so both the object and the array form work at either
 * level. Each table is a function-local static, built on first use and then shared. The order of
 * its entries is part of the format, because the array form identifies fields by position alone.
 */
#include "sdk/artifact_storage/fast_clone.hpp"

#include "support/json/json_decode.hpp"

namespace qm::sdk {

// The texts follow the order of the enumerators, from Empty to Mixed; a new value has to go in the
// same place in both lists.
const support::JsonEnum<ManifestSource>& json_enum(std::type_identity<ManifestSource>) {
  static const support::JsonEnum<ManifestSource> e{{"empty", "verbatim", "optimized", "mixed"}};
  return e;
}

const support::JsonEnum<PackSource>& json_enum(std::type_identity<PackSource>) {
  static const support::JsonEnum<PackSource> e{{"verbatim", "optimized"}};
  return e;
}

namespace {

using support::json_field;
using support::JsonReader;
using support::JsonRecord;
using support::JsonResult;

const JsonRecord<FastCloneRef>& ref_record() {
  static const JsonRecord<FastCloneRef> r{"FastCloneRef",
                                          {
                                              json_field("name", &FastCloneRef::name),
                                              json_field("oid", &FastCloneRef::oid),
                                          }};
  return r;
}

const JsonRecord<FastClonePack>& pack_record() {
  static const JsonRecord<FastClonePack> r{
      "FastClonePack",
      {
          json_field("pack_id", &FastClonePack::pack_id),
          json_field("pack_hash", &FastClonePack::pack_hash),
          json_field("source", &FastClonePack::source).defaulted(),
          json_field("requires_fix_thin", &FastClonePack::requires_fix_thin).defaulted(),
          json_field("pack_bytes", &FastClonePack::pack_bytes),
          json_field("idx_bytes", &FastClonePack::idx_bytes),
          json_field("object_count", &FastClonePack::object_count),
          json_field("pack_path", &FastClonePack::pack_path),
          json_field("idx_path", &FastClonePack::idx_path),
      }};
  return r;
}

const JsonRecord<FastCloneBlob>& blob_record() {
  static const JsonRecord<FastCloneBlob> r{"FastCloneBlob",
                                           {
                                               json_field("oid", &FastCloneBlob::oid),
                                               json_field("bytes", &FastCloneBlob::bytes),
                                               json_field("path", &FastCloneBlob::path),
                                           }};
  return r;
}

// The array form of a record: every field takes the next value, and only the fields with
// a default may be missing. An optional field (`head`) is no defaulted field here: its
// value must be given, as null for none. A missing value is named by its field's index.
JsonResult<void> read_record_array(JsonReader& r, const support::JsonRecordInfo& record,
                                   void* out) {
  if (auto k = r.enter(); !k) return k;
  bool first = true;
  bool ended = false;
  // Once the array has ended, `ended` stays set and the reader is not asked again; the loop goes
  // on only to see whether a remaining field may be missing.
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto& field = record.fields[i];
    if (!ended) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      ended = !*more;
    }
    // Take a pack given as two strings: indexes 2 and 3 (`source`, `requires_fix_thin`) are
    // skipped and keep their initial values, then `pack_bytes` at index 4 is required and the
    // error names length 4.
    if (ended) {
      bool defaulted = !field.required && field.key != "head";
      if (defaulted) continue;
      // The array is closed before the length error is made, so a fault in its ending is reported
      // instead.
      r.leave();
      if (auto k = r.end_seq(); !k) return k;
      return std::unexpected(
          r.error(support::json_text::invalid_length(i, record.array_expecting())));
    }
    // The index is popped only after a successful read; a failing one returns with the index still
    // on the reader's path.
    r.push_index(i);
    if (auto k = field.read(r, out); !k) return k;
    r.pop_path();
  }
  // No element is asked for after the last field, so whatever follows it is left for `end_seq` to
  // judge.
  r.leave();
  return r.end_seq();
}

// `out` must point to the struct that `record` describes: the type is lost in the `void*`, and the
// compiler cannot catch a mismatch.
JsonResult<void> read_record(JsonReader& r, const support::JsonRecordInfo& record, void* out) {
  auto c = r.peek_ws();
  // Only "[" selects the array form. Every other start, including values that are neither form,
  // goes to the object reader.
  if (c == '[') return read_record_array(r, record, out);
  return support::read_json_record(r, record, out);
}

}  // namespace

}  // namespace qm::sdk

namespace qm::support {

// These specializations stand before `manifest_record` because C++ requires an explicit
// specialization to be declared before a use that would instantiate the template, and the
// manifest's vectors hold these types.
template <>
struct JsonDecode<sdk::FastCloneRef> {
  static std::string expecting() { return sdk::ref_record().info.expecting(); }
  static JsonResult<void> read(JsonReader& r, sdk::FastCloneRef& out) {
    return sdk::read_record(r, sdk::ref_record().info, &out);
  }
};

template <>
struct JsonDecode<sdk::FastClonePack> {
  static std::string expecting() { return sdk::pack_record().info.expecting(); }
  static JsonResult<void> read(JsonReader& r, sdk::FastClonePack& out) {
    return sdk::read_record(r, sdk::pack_record().info, &out);
  }
};

template <>
struct JsonDecode<sdk::FastCloneBlob> {
  static std::string expecting() { return sdk::blob_record().info.expecting(); }
  static JsonResult<void> read(JsonReader& r, sdk::FastCloneBlob& out) {
    return sdk::read_record(r, sdk::blob_record().info, &out);
  }
};

// Written back in field order (for diagnostics and tests).
template <>
struct JsonEncode<sdk::FastCloneRef> {
  static nlohmann::ordered_json write(const sdk::FastCloneRef& v) {
    return write_json_record(sdk::ref_record().info, &v);
  }
};

// Shares its table with the decoder, so changing a key there changes reading and writing together.
template <>
struct JsonEncode<sdk::FastClonePack> {
  static nlohmann::ordered_json write(const sdk::FastClonePack& v) {
    return write_json_record(sdk::pack_record().info, &v);
  }
};

template <>
struct JsonEncode<sdk::FastCloneBlob> {
  static nlohmann::ordered_json write(const sdk::FastCloneBlob& v) {
    return write_json_record(sdk::blob_record().info, &v);
  }
};

}  // namespace qm::support

namespace qm::sdk {

namespace {

// Inserting a field anywhere but at the end shifts the later positions of the array form. A
// manifest of three values, for example, fails at index 3, since `head` has to be present there
// even if null.
const JsonRecord<FastCloneManifest>& manifest_record() {
  static const JsonRecord<FastCloneManifest> r{
      "FastCloneManifest",
      {
          json_field("version", &FastCloneManifest::version),
          json_field("source", &FastCloneManifest::source).defaulted(),
          json_field("repo", &FastCloneManifest::repo),
          json_field("head", &FastCloneManifest::head),
          json_field("refs", &FastCloneManifest::refs),
          json_field("packs", &FastCloneManifest::packs),
          json_field("large_blobs", &FastCloneManifest::large_blobs),
      }};
  return r;
}

}  // namespace

// Checks the form only: `version` is stored as read, and comparing it with
// `kFastCloneManifestVersion` is up to the caller. On failure the partly filled manifest is
// discarded.
std::expected<FastCloneManifest, support::JsonError> parse_fast_clone_manifest(
    std::string_view text) {
  support::JsonReader reader(text, support::JsonParseOptions{128, false});
  FastCloneManifest manifest;
  if (auto k = read_record(reader, manifest_record().info, &manifest); !k)
    return std::unexpected(std::move(k.error().error));
  // Without this step, text following a complete manifest would go unnoticed.
  if (auto k = reader.end(); !k) return std::unexpected(std::move(k.error().error));
  return manifest;
}

}  // namespace qm::sdk
