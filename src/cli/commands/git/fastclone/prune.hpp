#pragma once

// Keeps the artifact cache within a byte limit: the oldest artifacts go first, and the
// artifacts of the manifest just cloned are never removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "support/error.hpp"

namespace qm::cli::fastclone {

struct PruneResult {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Artifact files are the regular files named pack-*.pack, pack-*.idx and blob-*.loose
// directly in the directory; partial downloads and anything else are left alone.
bool is_artifact_name(std::string_view name);

[[nodiscard]] std::expected<PruneResult, support::Error> prune_cache(
    const std::filesystem::path& cache_dir, std::uint64_t max_bytes,
    const std::unordered_set<std::string>& keep);

}  // namespace qm::cli::fastclone
