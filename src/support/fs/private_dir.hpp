#pragma once

// Directories for files that only their owner may read (settings, credentials, caches of
// tokens and results).

#include <expected>
#include <filesystem>

#include "support/error.hpp"

namespace qm::support {

// Creates the directory and every missing parent with mode 0700 exactly, whatever the umask.
// Directories that exist already keep their mode; something else in the way is an error.
[[nodiscard]] std::expected<void, IoError> create_private_dir_all(const std::filesystem::path& dir);

}  // namespace qm::support
