/*
 * Names the files of the clone cache, decides which entries there may be used, replaces or removes
 * those that may not, and guards the directory with a lock. A clone holds a `CacheUse` from
 * `begin` on and may later trade its shared lock for an exclusive one with `take_for_pruning`.
 * Names come from one set of functions, which `CacheLayout` uses both for paths and for the set
 * that pruning keeps, so the two cannot drift apart.
 */
#include "cli/fastclone/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cli/config_files.hpp"
#include "cli/fastclone/common.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/read_file.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::fastclone {

std::string pack_file_name(std::string_view id) {
  return fmt::format("pack-{}.pack", id);
}

std::string index_file_name(std::string_view id) {
  return fmt::format("pack-{}.idx", id);
}

std::string blob_file_name(std::string_view id) {
  return fmt::format("blob-{}.loose", id);
}

// The suffix must end the name, so "pack-x.pack.partial" and "blob-x.tmp-7" are no artifacts.
bool is_artifact_name(std::string_view name) {
  if (name.size() < 5 || !support::is_valid_utf8(name)) return false;
  if (name.starts_with("pack-")) return name.ends_with(".pack") || name.ends_with(".idx");
  return name.starts_with("blob-") && name.ends_with(".loose");
}

fs::path partial_path(const fs::path& path) {
  auto name = path.filename();
  // A path without a proper file name, such as "dir/" or "dir/..", gets the sibling inside it, as
  // "dir/.partial"; appending to ".." would name something else.
  if (name.empty() || name == "." || name == "..") return path / ".partial";
  return path.parent_path() / (name.native() + ".partial");
}

bool is_own_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

CacheEntry cache_entry(const fs::path& path) {
  struct stat st {};
  // Any failure of the lookup counts as absent, not only a missing file, so the caller's next step
  // on the path is what reports it.
  if (::lstat(path.c_str(), &st) != 0) return CacheEntry::Absent;
  return is_own_regular_file(st) ? CacheEntry::Usable : CacheEntry::Unusable;
}

std::expected<void, support::IoError> remove_cache_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(support::IoError::last());
  }
  // The mode comes from `lstat`, so a link to a directory is not taken for one: it is unlinked
  // below and its target stays untouched.
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(support::IoError{ec, {}});
    return {};
  }
  // Another process may have removed the entry since the lookup, which is the wanted result all
  // the same.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(support::IoError::last());
  return {};
}

std::expected<void, support::IoError> rename_into_cache(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // These are the codes for a directory in the way; any other failure would not be cured by
  // removing `to`. On this path the replacement is no longer one step: the name is free for a
  // moment, and if the second rename fails, `from` remains but the old directory is gone.
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
    return std::unexpected(support::IoError::last());
  if (auto removed = remove_cache_entry(to); !removed) return removed;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(support::IoError::last());
  return {};
}

namespace {

constexpr std::string_view kCacheLockName = ".lock";

}  // namespace

std::expected<CacheUse, support::Error> CacheUse::begin(const fs::path& dir) {
  const fs::path lock_path = dir / kCacheLockName;
  auto fail = [&](const support::IoError& e) {
    return std::unexpected(over(fmt::format("lock cache dir {}", show(dir)), e));
  };
  // The descriptor is kept in the object, so that `take_for_pruning` later locks in this same
  // directory even if its path has come to name another.
  auto dir_fd = support::open_directory(dir);
  if (!dir_fd) return fail(dir_fd.error());
  // No clone of the user's locks anything else there (a link, a directory, another user's
  // file), so it goes like any unusable entry.
  if (cache_entry(lock_path) == CacheEntry::Unusable) {
    if (auto removed = remove_cache_entry(lock_path); !removed) return fail(removed.error());
  }
  auto lock = support::FileLock::acquire_shared(dir_fd->get(), kCacheLockName);
  if (!lock) {
    const auto& code = lock.error().code;
    // The empty lock is what makes the constructor set `read_only_`.
    if (code == std::errc::read_only_file_system || code == std::errc::permission_denied)
      return CacheUse(dir, std::move(*dir_fd), std::nullopt);
    return fail(lock.error());
  }
  return CacheUse(dir, std::move(*dir_fd), std::move(*lock));
}

std::expected<bool, support::Error> CacheUse::take_for_pruning() {
  // Nothing is locked where no lock file can be made; nothing can be removed there either.
  if (read_only_) return true;
  // Let go first: a shared lock that another holds as well cannot become exclusive.
  lock_.reset();
  // Between the release and this attempt another clone may lock the cache and prune it, so the
  // caller must be done with its artifacts before it calls. The outer result is a failure to lock,
  // the inner one is empty when someone else holds it. After false, `lock_` is empty although the
  // cache is writable, which is why `read_only_` is a flag of its own.
  auto alone = support::FileLock::try_acquire(dir_fd_.get(), kCacheLockName);
  if (!alone)
    return std::unexpected(over(fmt::format("lock cache dir {}", show(dir_)), alone.error()));
  if (!*alone) return false;
  lock_ = std::move(**alone);
  return true;
}

namespace {

mode_t process_umask() {
  // The umask can only be read by setting it; it is read once, before anything of the
  // clone creates a file.
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace

mode_t object_file_mode() {
  return 0444 & ~process_umask();
}

// Gives 0644 under a umask of 022 and 0600 under 077.
mode_t repository_file_mode() {
  return 0666 & ~process_umask();
}

void settle_object_mode(const fs::path& path) {
  // `O_NOFOLLOW` refuses a link, and `O_NONBLOCK` keeps a FIFO at this name from blocking the
  // open. Check and change both go through the descriptor, so the file that was checked is the one
  // changed.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !is_own_regular_file(st)) return;
  // Any write bit counts: 0600 has the owner's and is changed, while 0444 has none and is left
  // alone.
  if ((st.st_mode & 0222) != 0) ::fchmod(fd.get(), object_file_mode());
}

std::expected<fs::path, CliError> default_cache_dir(const support::EnvLookup& env) {
  fs::path base;
  // An empty or relative value is treated as if the variable were unset.
  if (const auto xdg = env("XDG_CACHE_HOME");
      xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else {
    auto home = real_home_dir(env);
    if (!home) return std::unexpected(std::move(home.error()));
    base = *home / ".cache";
  }
  return base / "quillmarsh" / "git-fast-clone";
}

fs::path CacheLayout::pack(const ManifestPack& pack) const {
  return dir_ / pack_file_name(pack.pack_id.spelling);
}

fs::path CacheLayout::index(const ManifestPack& pack) const {
  return dir_ / index_file_name(pack.pack_id.spelling);
}

fs::path CacheLayout::blob(const ManifestBlob& blob) const {
  return dir_ / blob_file_name(blob.oid.spelling);
}

// The file sits in the cache directory itself, so a rename to its final name stays on one file
// system. `unique` must differ between writers of the same blob.
fs::path CacheLayout::blob_temp(const ManifestBlob& blob, std::string_view unique) const {
  return dir_ / fmt::format("blob-{}.tmp-{}", blob.oid.spelling, unique);
}

// Holds bare file names, not paths: two packs and one blob give five. Downloads in progress and
// the lock file are not among them, so absence from this set alone does not make a file an old
// artifact; `is_artifact_name` tells those apart.
std::unordered_set<std::string> CacheLayout::kept(const CloneManifest& manifest) const {
  std::unordered_set<std::string> names;
  for (const auto& pack : manifest.packs) {
    names.insert(pack_file_name(pack.pack_id.spelling));
    names.insert(index_file_name(pack.pack_id.spelling));
  }
  for (const auto& blob : manifest.large_blobs) names.insert(blob_file_name(blob.oid.spelling));
  return names;
}

}  // namespace qm::cli::fastclone
