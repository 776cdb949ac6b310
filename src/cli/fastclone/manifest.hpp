#pragma once

// What a fast clone accepts of a manifest before it downloads or writes anything: the
// version this client reads, ref names that git itself would accept, under refs/, and
// object ids of 40 hex digits. A server-chosen name must never reach a path outside the
// repository's refs. The ids are read once here; everything after works on the values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_objects/object_id.hpp"
#include "sdk/artifact_storage/fast_clone.hpp"
#include "support/error.hpp"

namespace qm::cli::fastclone {

using git_objects::ObjectId;

// An id that names cache files: its value, and its spelling as the manifest wrote it
// (letter case included), which the file names keep.
struct ArtifactId {
  ObjectId id;
  std::string spelling;
};

struct ManifestRef {
  std::string name;  // "HEAD" or a valid name under refs/
  ObjectId oid;
};

struct ManifestPack {
  ArtifactId pack_id;
  ObjectId pack_hash;              // the pack's SHA-1 trailer
  bool requires_fix_thin = false;  // a thin pack, completed by git index-pack
  std::uint64_t pack_bytes = 0;
  std::uint64_t idx_bytes = 0;
  std::string pack_path;  // absolute URL or a reference below the repository URL
  std::string idx_path;
};

struct ManifestBlob {
  ArtifactId oid;
  std::uint64_t bytes = 0;
  std::string path;
};

// A manifest that passed `validate_manifest`.
struct CloneManifest {
  std::optional<std::string> head;  // none: "refs/heads/main"
  std::vector<ManifestRef> refs;
  std::vector<ManifestPack> packs;
  std::vector<ManifestBlob> large_blobs;

  // The head that HEAD names: the manifest's, else "refs/heads/main".
  std::string clone_head() const;
  // The first ref named exactly as the head, or none when the head is unborn.
  const ManifestRef* head_ref() const;
};

// git's own rules for a full ref name: no empty, "."-led or ".lock"-ended component, no
// "..", "@{", control characters, space, ~ ^ : ? * [ or backslash, no leading, trailing
// or doubled slash, no trailing dot, and not "@".
bool is_valid_ref_name(std::string_view name);

// Refuses a manifest of another version, or whose refs, head or object ids could not be
// installed safely, or whose head names no listed ref (only the branch of a manifest
// without refs may be unborn).
[[nodiscard]] std::expected<CloneManifest, support::Error> validate_manifest(
    const sdk::FastCloneManifest& manifest);

}  // namespace qm::cli::fastclone
