#include "support/fs/private_dir.hpp"

#include "support/fs/atomic_file.hpp"

namespace qm::support {

std::expected<void, IoError> create_private_dir_all(const std::filesystem::path& dir) {
  return create_dir_all(dir, 0700);
}

}  // namespace qm::support
