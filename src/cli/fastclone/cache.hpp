#pragma once

// The artifact cache's layout: one flat directory of packs, indexes and compressed loose
// blobs, each named by its id as the manifest spells it, so that a cache filled by an
// earlier run keeps being found. Downloads in progress sit beside their file.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cli/error.hpp"
#include "cli/fastclone/manifest.hpp"
#include "support/env.hpp"
#include "support/error.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/file_lock.hpp"

namespace qm::cli::fastclone {

namespace fs = std::filesystem;

// "pack-{id}.pack" and "pack-{id}.idx", as in a repository's pack directory too, and
// "blob-{id}.loose".
std::string pack_file_name(std::string_view id);
std::string index_file_name(std::string_view id);
std::string blob_file_name(std::string_view id);

// Artifact files are those named pack-*.pack, pack-*.idx and blob-*.loose; partial
// downloads and anything else are left alone.
bool is_artifact_name(std::string_view name);

// The download sibling of a cache file: "pack-x.pack" gives "pack-x.pack.partial".
fs::path partial_path(const fs::path& path);

// Whether a cache entry may be used: a regular file the running user owns. A link, a
// directory or device, or another user's file at an artifact's name counts as absent: it
// is never read as the artifact, never written through, and a download replaces it.
bool is_own_regular_file(const struct stat& st);
enum class CacheEntry { Absent, Usable, Unusable };
// Looked up without following a link.
CacheEntry cache_entry(const fs::path& path);

// Removes an unusable entry so that a cache file can take its name: a directory goes with all
// it holds (links in it are removed, never followed), anything else is unlinked. Nothing there
// is no failure.
[[nodiscard]] std::expected<void, support::IoError> remove_cache_entry(const fs::path& path);

// Renames `from` over `to` in one step. A directory at `to`, which a rename cannot replace
// with a file, is removed first (`remove_cache_entry`).
[[nodiscard]] std::expected<void, support::IoError> rename_into_cache(const fs::path& from,
                                                                      const fs::path& to);

// One clone's use of the cache, from its first look at an artifact to the end of its
// installation: a shared lock on ".lock" in the cache directory. Pruning takes the lock
// exclusive and never waits for it, so it removes nothing that a running clone has checked
// and is about to install, and a clone never waits for another's downloads.
class CacheUse {
 public:
  // Waits only while a pruning clone holds the lock. An unusable entry at the lock's name is
  // removed as an artifact's would be. A cache that takes no lock file (a read-only one, shared
  // and filled by someone else) is used without one, as it was before caches were locked:
  // nothing can be removed there either.
  [[nodiscard]] static std::expected<CacheUse, support::Error> begin(const fs::path& dir);

  // Lets go of this clone's use and takes the cache for pruning: false, with nothing held,
  // when another clone is using it.
  [[nodiscard]] std::expected<bool, support::Error> take_for_pruning();

 private:
  CacheUse(fs::path dir, support::UniqueFd dir_fd, std::optional<support::FileLock> lock)
      : dir_(std::move(dir)),
        dir_fd_(std::move(dir_fd)),
        lock_(std::move(lock)),
        read_only_(!lock_) {}

  fs::path dir_;
  support::UniqueFd dir_fd_;
  std::optional<support::FileLock> lock_;
  bool read_only_ = false;
};

// The cache directory and the parents it lacks (~/.cache itself, say) are made with mode 0700
// whatever the umask (`create_private_dir_all`), which keeps the cache private and leaves
// folders that the user's other programs can use. Downloads in progress are 0600; a complete
// artifact gets `object_file_mode`, since it is linked into repositories as it is.
inline constexpr mode_t kCacheFileMode = 0600;

// The mode git gives packs, indexes and loose objects: read-only for all, under the umask
// (0444 under 022, 0400 under 077).
mode_t object_file_mode();
// The mode git gives the other files of a repository (HEAD, refs): 0666 under the umask.
mode_t repository_file_mode();

// An artifact an older run left writable (0600) gets `object_file_mode`, so that the
// repositories it is linked into can be read as git's own; failures are left to the copy
// that installation then makes.
void settle_object_mode(const fs::path& path);

// The user's cache directory joined with quillmarsh/git-fast-clone: XDG_CACHE_HOME when it is
// absolute, else the home folder's ".cache". Without a real, absolute home folder there is
// none, rather than one in the working tree: "cannot determine the home directory; set HOME".
std::expected<fs::path, CliError> default_cache_dir(const support::EnvLookup& env);

class CacheLayout {
 public:
  explicit CacheLayout(fs::path dir) : dir_(std::move(dir)) {}

  const fs::path& dir() const { return dir_; }
  fs::path pack(const ManifestPack& pack) const;
  fs::path index(const ManifestPack& pack) const;
  fs::path blob(const ManifestBlob& blob) const;
  // A blob's file while it is being written: "blob-{id}.tmp-{unique}", never an artifact.
  fs::path blob_temp(const ManifestBlob& blob, std::string_view unique) const;
  // The names of a manifest's artifacts: what pruning keeps.
  std::unordered_set<std::string> kept(const CloneManifest& manifest) const;

 private:
  fs::path dir_;
};

}  // namespace qm::cli::fastclone
