/*
 * Creates randomly named files that stay registered for removal until they are renamed into place.
 * Creation draws another name when one is taken, then hands the registration and the open
 * descriptor together to the object. Renaming first syncs and closes a descriptor still open, so
 * that write errors surface before the target is replaced.
 */
#include "support/fs/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "support/crypto.hpp"
#include "support/fs/fd_io.hpp"

namespace qm::support {

namespace fs = std::filesystem;

namespace {

std::string random_name_part() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Bytes from 248 up are dropped, so eight may yield fewer than six characters and another batch
  // is drawn.
  while (out.size() < 6) {
    for (std::uint8_t byte : random_bytes(8)) {
      // 248 is the largest multiple of 62 below 256: taking only bytes under it keeps the
      // letters and digits equally likely.
      if (byte < 248 && out.size() < 6) out += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return out;
}

}  // namespace

fs::path temp_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

std::expected<TempFile, IoError> TempFile::create(const fs::path& dir, std::string_view prefix,
                                                  std::string_view suffix, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    const fs::path path = dir / (std::string(prefix) + random_name_part() + std::string(suffix));
    auto removal = std::make_unique<InterruptRemovedPath>(path);
    // Masked to the owner's bits, so group and others get no access before fchmod sets the full
    // mode.
    UniqueFd fd(removal->create(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0600); }));
    if (!fd.valid()) {
      // Attempts 0 to 99 draw again; if the 101st name is taken too, that error is returned.
      if (errno == EEXIST && attempt < 100) continue;
      return std::unexpected(IoError::last());
    }
    // The umask has no say: the caller asked for exactly this mode.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(IoError::last());
    return TempFile(std::move(removal), std::move(fd));
  }
}

std::expected<void, IoError> TempFile::rename_to(const fs::path& target) {
  // A second call after a failed rename finds the descriptor already given up and goes straight to
  // renaming.
  if (fd_.valid()) {
    if (auto synced = sync_fd(fd_.get()); !synced) return synced;
    if (::close(fd_.release()) != 0) return std::unexpected(IoError::last());
  }
  if (!removal_->keep([&] { return ::rename(path().c_str(), target.c_str()) == 0; })) {
    return std::unexpected(IoError::last());
  }
  return {};
}

}  // namespace qm::support
