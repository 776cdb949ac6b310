/*
 * Frees space in the cache directory in two separate passes. One deletes temporary files whose
 * writer is gone, judged by a lock on the file and by the process id in its name. The other adds
 * up the sizes of the artifacts and deletes them from the oldest modification time on until the
 * total fits the limit. Both look only at direct entries of the directory and skip symbolic links
 * among them.
 */
#include "cli/fastclone/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/fastclone/cache.hpp"
#include "cli/fastclone/common.hpp"
#include "support/fs/fd_io.hpp"

namespace qm::cli::fastclone {

namespace {

struct Candidate {
  fs::path path;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t size = 0;
};

// Stops at the maximum instead of wrapping, since a wrapped total would look small and end pruning
// early.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The writer's process id in a temporary file's name "….tmp-{pid}-{n}", if it is one.
std::optional<pid_t> temp_writer(std::string_view name) {
  const auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = name.substr(at + 5);
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  auto all_digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // For "x.tmp-123-4" rest is "123-4" and dash is 3, so the id is 123. An id of more than nine
  // digits is refused, which keeps it within the range of pid_t.
  if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)) || dash > 9)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it does
// but may not be signalled. Ids of 0 and below would address process groups, so they are ruled out
// first.
bool process_runs(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

std::size_t remove_stale_temps(const fs::path& cache_dir) {
  DIR* dir = ::opendir(cache_dir.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (temp_writer(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : names) {
    const auto path = cache_dir / name;
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from hanging the
    // clone before S_ISREG turns it away.
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat held {
    }, current{};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // The writer holds its lock from the file's creation until it is renamed or removed;
    // the id covers a writer between the two steps of creating and locking.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name passed temp_writer when it was gathered, so there is a value here. The lock just
    // taken lasts until fd closes at the end of this turn, after the unlink.
    if (process_runs(*temp_writer(name))) continue;
    // Removed only while it is still the file that was judged.
    if (::lstat(path.c_str(), &current) != 0 || current.st_ino != held.st_ino ||
        current.st_dev != held.st_dev)
      continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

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
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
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
    // Kept artifacts count towards the total though they never become candidates, so the cache can
    // stay above the limit.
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
  // With 100 bytes in all, a limit of 70 and candidates of 20, 20 and 30 from oldest to newest,
  // the first two go (leaving 80, then 60) and the third stays.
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
