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

// Only regular files directly in the directory whose names are artifact names count.
[[nodiscard]] std::expected<PruneResult, support::Error> prune_cache(
    const std::filesystem::path& cache_dir, std::uint64_t max_bytes,
    const std::unordered_set<std::string>& keep);

}  // namespace qm::cli::fastclone
