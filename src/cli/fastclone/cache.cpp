#include "cli/fastclone/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "cli/config_files.hpp"
#include "support/fs/fd_io.hpp"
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

bool is_artifact_name(std::string_view name) {
  if (name.size() < 5 || !support::is_valid_utf8(name)) return false;
  if (name.starts_with("pack-")) return name.ends_with(".pack") || name.ends_with(".idx");
  return name.starts_with("blob-") && name.ends_with(".loose");
}

fs::path partial_path(const fs::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return path / ".partial";
  return path.parent_path() / (name.native() + ".partial");
}

bool is_own_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

CacheEntry cache_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return CacheEntry::Absent;
  return is_own_regular_file(st) ? CacheEntry::Usable : CacheEntry::Unusable;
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

mode_t repository_file_mode() {
  return 0666 & ~process_umask();
}

void settle_object_mode(const fs::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !is_own_regular_file(st)) return;
  if ((st.st_mode & 0222) != 0) ::fchmod(fd.get(), object_file_mode());
}

std::expected<fs::path, CliError> default_cache_dir(const support::EnvLookup& env) {
  fs::path base;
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

fs::path CacheLayout::blob_temp(const ManifestBlob& blob, std::string_view unique) const {
  return dir_ / fmt::format("blob-{}.tmp-{}", blob.oid.spelling, unique);
}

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
