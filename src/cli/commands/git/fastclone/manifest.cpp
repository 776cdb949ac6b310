/*
 * Checks the strings of a fast-clone manifest and stops at the first bad one, with an error that
 * quotes or names it. Refs come first, then the head, which is compared with those refs, then pack
 * ids and hashes, then large blob ids. A ref name is tested as a whole for forbidden sequences and
 * characters, then component by component.
 */
#include "cli/commands/git/fastclone/manifest.hpp"

#include <fmt/format.h>

#include "cli/commands/git/fastclone/install.hpp"
#include "git_objects/error.hpp"
#include "git_objects/object_id.hpp"

namespace qm::cli::fastclone {

namespace {

// Refusing a leading dot also rules out "." and ".." as components.
bool valid_component(std::string_view c) {
  return !c.empty() && c.front() != '.' && !c.ends_with(".lock");
}

// Stricter than is_valid_ref_name alone: "main" passes there but is refused here for want of the
// prefix.
bool is_refs_name(std::string_view name) {
  return name.starts_with("refs/") && is_valid_ref_name(name);
}

}  // namespace

bool is_valid_ref_name(std::string_view name) {
  // The empty test must come first, because front() and back() are undefined on an empty view.
  if (name.empty() || name == "@" || name.front() == '/' || name.back() == '/' ||
      name.back() == '.')
    return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos)
    return false;
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, fall below 0x20
  // and make UTF-8 names fail.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
        c == '*' || c == '[' || c == '\\')
      return false;
  }
  std::size_t start = 0;
  // For "refs/heads/a.lock" the parts are "refs", "heads" and "a.lock", and the last is refused. A
  // name without a slash is a single part.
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

std::expected<void, support::Error> check_manifest(const sdk::FastCloneManifest& manifest) {
  using support::Error;
  for (const auto& ref : manifest.refs) {
    // A ref named HEAD is left out of packed-refs; every other name is written as a path.
    if (ref.name != "HEAD" && !is_refs_name(ref.name))
      return std::unexpected(Error(fmt::format("fast-clone manifest has an invalid ref name {}",
                                               support::debug_quote(ref.name))));
    // Parsed only to test its form; the manifest keeps the string.
    if (auto id = git_objects::parse_object_id(ref.oid); !id)
      return std::unexpected(Error::wrap(fmt::format("fast-clone manifest ref {} has a bad oid {}",
                                                     ref.name, support::debug_quote(ref.oid)),
                                         id.error()));
  }
  // Unlike a listed ref, the head may not be the bare name HEAD.
  if (manifest.head && !is_refs_name(*manifest.head))
    return std::unexpected(Error(fmt::format("fast-clone manifest has an invalid head {}",
                                             support::debug_quote(*manifest.head))));
  // A head the manifest names must be listed, but for the branch of an empty repository; a
  // manifest without a head gets an unborn main when it lists no such branch.
  if (manifest.head && !head_ref(manifest) &&
      (!manifest.refs.empty() || !manifest.head->starts_with("refs/heads/")))
    return std::unexpected(
        Error(fmt::format("fast-clone manifest head {} is not one of its refs", *manifest.head)));
  // Only the form of the two values is checked; whether a pack's contents match them is not
  // decided here.
  for (const auto& pack : manifest.packs) {
    if (auto id = git_objects::parse_object_id(pack.pack_id); !id)
      return std::unexpected(
          Error::wrap(fmt::format("bad fast-clone pack id {}", pack.pack_id), id.error()));
    if (auto id = git_objects::parse_object_id(pack.pack_hash); !id)
      return std::unexpected(
          Error::wrap(fmt::format("bad fast-clone pack hash {}", pack.pack_hash), id.error()));
  }
  for (const auto& blob : manifest.large_blobs) {
    if (auto id = git_objects::parse_object_id(blob.oid); !id)
      return std::unexpected(Error::wrap(fmt::format("bad blob oid {}", blob.oid), id.error()));
  }
  return {};
}

}  // namespace qm::cli::fastclone
