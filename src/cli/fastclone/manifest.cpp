/*
 * Turns a manifest as received into a CloneManifest, or fails at the first entry that breaks a
 * rule. validate_manifest checks version, refs, head, packs and blobs in that order and parses
 * each id as it copies the entry. The head is looked up through the new object's own head_ref, so
 * its head and refs must be filled in before that check.
 */
#include "cli/fastclone/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git_objects/error.hpp"

namespace qm::cli::fastclone {

namespace {

using support::Error;

// Refusing a leading dot also covers the components "." and "..". The emptiness test must come
// first, as front() needs a character.
bool valid_component(std::string_view c) {
  return !c.empty() && c.front() != '.' && !c.ends_with(".lock");
}

// is_valid_ref_name alone would accept "main"; the prefix is asked for here. A bare "refs/" fails
// on its trailing slash.
bool is_refs_name(std::string_view name) {
  return name.starts_with("refs/") && is_valid_ref_name(name);
}

std::expected<ObjectId, Error> parse_id(std::string_view text, const std::string& what) {
  auto id = git_objects::parse_object_id(text);
  if (!id) return std::unexpected(Error::wrap(what, id.error()));
  return *id;
}

}  // namespace

std::string CloneManifest::clone_head() const {
  return head.value_or("refs/heads/main");
}

// The pointer leads into refs, so it holds only while this manifest lives and its refs are
// unchanged. When a name is listed twice, the first entry wins.
const ManifestRef* CloneManifest::head_ref() const {
  auto name = clone_head();
  auto ref = std::find_if(refs.begin(), refs.end(), [&](const auto& r) { return r.name == name; });
  return ref == refs.end() ? nullptr : &*ref;
}

bool is_valid_ref_name(std::string_view name) {
  if (name.empty() || name == "@" || name.front() == '/' || name.back() == '/' ||
      name.back() == '.')
    return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos)
    return false;
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 names, cannot turn negative and fall
  // under the 0x20 test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
        c == '*' || c == '[' || c == '\\')
      return false;
  }
  // Walks the components: for "refs/heads/a" start is 0, 5 and 11, giving "refs", "heads" and "a".
  // The last has no slash after it and ends the loop.
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    auto part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!valid_component(part)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::expected<CloneManifest, Error> validate_manifest(const sdk::FastCloneManifest& manifest) {
  if (manifest.version != sdk::kFastCloneManifestVersion)
    return std::unexpected(
        Error(fmt::format("unsupported fast-clone manifest version {}", manifest.version)));
  CloneManifest out;
  out.head = manifest.head;
  for (const auto& ref : manifest.refs) {
    // A ref named HEAD is left out of packed-refs; every other name is written as a path.
    if (ref.name != "HEAD" && !is_refs_name(ref.name))
      return std::unexpected(Error(fmt::format("fast-clone manifest has an invalid ref name {}",
                                               support::debug_quote(ref.name))));
    auto oid = parse_id(ref.oid, fmt::format("fast-clone manifest ref {} has a bad oid {}",
                                             ref.name, support::debug_quote(ref.oid)));
    if (!oid) return std::unexpected(oid.error());
    out.refs.push_back({ref.name, *oid});
  }
  // With no refs, the head "refs/heads/dev" passes as an unborn branch while "refs/tags/v1" is
  // refused; with refs, either must be among them.
  if (manifest.head && !is_refs_name(*manifest.head))
    return std::unexpected(Error(fmt::format("fast-clone manifest has an invalid head {}",
                                             support::debug_quote(*manifest.head))));
  // A head the manifest names must be listed, but for the branch of an empty repository; a
  // manifest without a head gets an unborn main when it lists no such branch.
  if (manifest.head && !out.head_ref() &&
      (!manifest.refs.empty() || !manifest.head->starts_with("refs/heads/")))
    return std::unexpected(
        Error(fmt::format("fast-clone manifest head {} is not one of its refs", *manifest.head)));
  for (const auto& pack : manifest.packs) {
    auto id = parse_id(pack.pack_id, fmt::format("bad fast-clone pack id {}", pack.pack_id));
    if (!id) return std::unexpected(id.error());
    auto hash =
        parse_id(pack.pack_hash, fmt::format("bad fast-clone pack hash {}", pack.pack_hash));
    if (!hash) return std::unexpected(hash.error());
    // The pack id keeps its spelling beside the parsed value because cache file names use it as
    // written; the pack hash keeps its value alone.
    out.packs.push_back({.pack_id = {*id, pack.pack_id},
                         .pack_hash = *hash,
                         .requires_fix_thin = pack.requires_fix_thin,
                         .pack_bytes = pack.pack_bytes,
                         .idx_bytes = pack.idx_bytes,
                         .pack_path = pack.pack_path,
                         .idx_path = pack.idx_path});
  }
  for (const auto& blob : manifest.large_blobs) {
    auto oid = parse_id(blob.oid, fmt::format("bad blob oid {}", blob.oid));
    if (!oid) return std::unexpected(oid.error());
    out.large_blobs.push_back({{*oid, blob.oid}, blob.bytes, blob.path});
  }
  return out;
}

}  // namespace qm::cli::fastclone
