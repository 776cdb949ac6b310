#pragma once

// Small pieces shared by the fast-clone modules: how paths show in messages, and errors
// that stack a message over a system error.

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace qm::cli::fastclone {

namespace fs = std::filesystem;

// A path as messages show it; bytes that are not UTF-8 are replaced.
std::string show(const fs::path& path);

inline support::Error over(std::string message, const support::IoError& cause) {
  return support::Error::wrap(std::move(message), cause);
}

inline support::Error over(std::string message, const std::error_code& ec) {
  return support::Error::wrap(std::move(message), support::IoError{ec, {}});
}

}  // namespace qm::cli::fastclone
