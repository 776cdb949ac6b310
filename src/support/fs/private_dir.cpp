#include "support/fs/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
  // The umask can take bits away, even the owner's (umask 077 is no rarity, 277 and 777 are
  // possible): what was made here gets exactly 0700, or the next folder could not be made in
  // it and every other program that uses it would fail too. Through a descriptor that needs no
  // permission on the folder itself (which 000 would refuse), so that no link swapped in can
  // redirect the change.
  UniqueFd made(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return std::unexpected(IoError::last());
  if (::fstat(made.get(), &st) != 0) return std::unexpected(IoError::last());
  if ((st.st_mode & 07777) == 0700 || st.st_uid != ::geteuid()) return {};
  // fchmod(2) takes no O_PATH descriptor; its /proc name leads to the folder itself.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(made.get());
  if (::chmod(by_descriptor.c_str(), 0700) == 0) return {};
  if (errno != ENOENT) return std::unexpected(IoError::last());
  // Without /proc: the name, which was this folder a moment ago.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace qm::support
