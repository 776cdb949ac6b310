#include "support/fs/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs/fd_io.hpp"

namespace qm::support {

namespace fs = std::filesystem;

std::expected<void, IoError> create_private_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  // Only a missing parent is made first; for any other the mkdir below reports the system's
  // own error (ENOTDIR under a regular file).
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && ::stat(parent.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = create_private_dir_all(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made it meanwhile; that one keeps its mode.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  // The umask can take bits away, even the owner's (umask 077 is no rarity, 0777 is possible):
  // what was made here gets exactly 0700. On the descriptor, so that no link swapped in can
  // redirect the change.
  UniqueFd made(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) {
    // A umask that took the owner's search bit leaves it unopenable: fall back to the name.
    if (errno != EACCES || ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(IoError::last());
    return {};
  }
  if (::fstat(made.get(), &st) != 0) return std::unexpected(IoError::last());
  if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::fchmod(made.get(), 0700) != 0)
    return std::unexpected(IoError::last());
  return {};
}

}  // namespace qm::support
