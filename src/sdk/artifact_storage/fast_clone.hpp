#pragma once

// The fast-clone manifest: the Git service's description of a repository's prebuilt
// artifacts (refs and head, packs with their indexes, large blobs delivered one by one).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json_error.hpp"

namespace qm::sdk {

// How the artifact set was produced; read and checked, never acted on.
enum class ManifestSource { Empty, Verbatim, Optimized, Mixed };
enum class PackSource { Verbatim, Optimized };

struct FastCloneRef {
  std::string name;  // full ref name, "refs/heads/main"
  std::string oid;
};

struct FastClonePack {
  std::string pack_id;    // names the cache files, letter case as written
  std::string pack_hash;  // the pack's SHA-1 trailer
  PackSource source = PackSource::Verbatim;
  bool requires_fix_thin = false;  // a thin pack, completed by git index-pack
  std::uint64_t pack_bytes = 0;
  std::uint64_t idx_bytes = 0;
  std::uint32_t object_count = 0;
  std::string pack_path;  // absolute URL or a reference below the repository URL
  std::string idx_path;
};

struct FastCloneBlob {
  std::string oid;
  std::uint64_t bytes = 0;
  std::string path;
};

struct FastCloneManifest {
  std::uint32_t version = 0;
  ManifestSource source = ManifestSource::Verbatim;
  std::string repo;
  std::optional<std::string> head;  // none: "refs/heads/main"
  std::vector<FastCloneRef> refs;
  std::vector<FastClonePack> packs;
  std::vector<FastCloneBlob> large_blobs;
};

// The only document version this client understands.
inline constexpr std::uint32_t kFastCloneManifestVersion = 1;

// Reads one manifest document (only JSON whitespace around it). Records are objects or
// arrays of their values in field order; undeclared keys are skipped; errors name line
// and column.
[[nodiscard]] std::expected<FastCloneManifest, support::JsonError> parse_fast_clone_manifest(
    std::string_view text);

}  // namespace qm::sdk
