#include "cli/fastclone/prune.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "cli/fastclone/cache.hpp"
#include "cli/fastclone/common.hpp"

namespace qm::cli::fastclone {

namespace {

struct Candidate {
  fs::path path;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t size = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::expected<PruneResult, support::Error> prune_cache(
    const fs::path& cache_dir, std::uint64_t max_bytes,
    const std::unordered_set<std::string>& keep) {
  DIR* dir = ::opendir(cache_dir.c_str());
  if (!dir) {
    if (errno == ENOENT) return PruneResult{};
    return std::unexpected(
        over(fmt::format("read cache dir {}", show(cache_dir)), support::IoError::last()));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  std::uint64_t total = 0;
  std::vector<Candidate> candidates;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0)
        return std::unexpected(
            over(fmt::format("read cache dir {}", show(cache_dir)), support::IoError::last()));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto path = cache_dir / std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(
          over(fmt::format("stat cache entry {}", show(path)), support::IoError::last()));
    if (!S_ISREG(st.st_mode) || !is_artifact_name(name)) continue;
    auto size = static_cast<std::uint64_t>(st.st_size);
    total = saturating_add(total, size);
    if (!keep.empty() && keep.contains(std::string(name))) continue;
    Candidate c{path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, size};
    if (c.nsec < 0 || c.nsec >= 1'000'000'000) c.sec = c.nsec = 0;  // unrepresentable: oldest
    candidates.push_back(std::move(c));
  }
  if (total <= max_bytes) return PruneResult{};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
                   });
  PruneResult result;
  for (const auto& c : candidates) {
    if (total <= max_bytes) break;
    if (::unlink(c.path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(
          over(fmt::format("remove {}", show(c.path)), support::IoError::last()));
    }
    total = total > c.size ? total - c.size : 0;
    ++result.files;
    result.bytes = saturating_add(result.bytes, c.size);
  }
  return result;
}

}  // namespace qm::cli::fastclone
