#include "cli/cache.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "cli/settings.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

// Creates the missing directories of `dir` readable by the owner only: cache entries may
// hold credentials, and a 0700 directory keeps even their names private.
bool create_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

}  // namespace

fs::path cache_root() {
  return home_dir() / ".quillmarsh" / "cache";
}

fs::path cache_dir(std::string_view name) {
  return cache_root() / fs::path(std::string(name));
}

fs::path cache_entry_path(const fs::path& dir, std::string_view key) {
  return dir / (support::sha256_hex(key) + ".txt");
}

std::optional<std::string> cache_read(const fs::path& dir, std::string_view key) {
  auto text = support::read_text_file(cache_entry_path(dir, key));
  if (!text) return std::nullopt;
  return std::move(*text);
}

void cache_write(const fs::path& dir, std::string_view key, std::string_view text) {
  if (!create_private_dirs(dir)) return;
  // Entries may hold tokens: written whole and readable by the owner only.
  (void)support::write_file_atomic(cache_entry_path(dir, key), text, 0600);
}

}  // namespace qm::cli
