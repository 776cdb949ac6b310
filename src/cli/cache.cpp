#include "cli/cache.hpp"

#include <unistd.h>

#include "cli/config_files.hpp"
#include "support/crypto.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/private_dir.hpp"
#include "support/fs/read_file.hpp"
#include "support/fs/temp_file.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

std::optional<fs::path> cache_root(const support::EnvLookup& env) {
  auto home = real_home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".quillmarsh" / "cache";
}

std::optional<fs::path> cache_dir(std::string_view name, const support::EnvLookup& env) {
  auto root = cache_root(env);
  if (!root) return std::nullopt;
  return *root / fs::path(std::string(name));
}

fs::path cache_entry_path(const fs::path& dir, std::string_view key) {
  return dir / (support::sha256_hex(key) + ".txt");
}

std::optional<std::string> cache_read(const fs::path& dir, std::string_view key, std::size_t limit,
                                      std::optional<std::chrono::seconds> lifetime) {
  // Anyone who can write the folder could plant an entry, or a link to a file of ours, a FIFO
  // or a device: an entry is served only as this user left it there.
  auto file = support::open_regular_file(cache_entry_path(dir, key), {.follow_links = false});
  if (!file || file->st.st_uid != ::geteuid()) return std::nullopt;
  if (lifetime) {
    const auto written = std::chrono::system_clock::from_time_t(file->st.st_mtim.tv_sec);
    const auto age = std::chrono::system_clock::now() - written;
    // One dated in the future (a clock set back, a copied file) has no age to go by.
    if (age < std::chrono::seconds(0) || age > *lifetime) return std::nullopt;
  }
  auto text = support::read_whole(*file, limit);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void cache_write(const fs::path& dir, std::string_view key, std::string_view text) {
  // Entries may hold tokens and private documents: directories and files are the owner's
  // only, and an entry is replaced whole.
  // The next version is written beside the entry and renamed over it; the temporary file is
  // removed on an interrupt as on a failure.
  if (!support::create_private_dir_all(dir)) return;
  const fs::path entry = cache_entry_path(dir, key);
  auto file = support::TempFile::create(dir, "." + entry.filename().string() + ".qm-", "", 0600);
  if (!file) return;
  if (!support::write_all(file->fd(), text)) return;
  (void)file->rename_to(entry);
}

}  // namespace qm::cli
