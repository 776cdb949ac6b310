/*
 * Creates a directory and its missing ancestors, parents first, with mode 0700, leaving existing
 * directories as they are.
 */
#include "support/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qm::support {

std::expected<void, IoError> create_private_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_private_dir_all(parent); !r) return r;
  }
  // mkdir applies the umask, which can only take bits away from 0700.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have created the directory since the first stat, which counts as
    // success; err keeps mkdir's errno from being overwritten here.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

}  // namespace qm::support
