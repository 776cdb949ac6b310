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

// Removes the temporary files ("{name}.tmp-{pid}-{n}") that an ended clone left in the
// cache directory: those whose writer neither holds its lock on the file nor, by the id in
// the name, still runs (a reused id keeps a file, never loses one that is being written).
// Faults are passed over: what cannot be removed now is tried again by the next clone.
// Returns how many files went.
std::size_t remove_stale_temps(const std::filesystem::path& cache_dir);

}  // namespace qm::cli::fastclone
