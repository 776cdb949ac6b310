#pragma once

// The mounts of a sandbox as `qm sbx fs` shows them.

#include <span>
#include <string>

#include "sdk/sandbox_records.hpp"

namespace qm::cli::sbx {

// The table and a line break, or "No file systems mounted.\n".
std::string mount_table_text(std::span<const sdk::FileSystemMount> mounts);
// The pretty JSON array and a line break ("[]\n" when empty).
std::string mounts_json_text(std::span<const sdk::FileSystemMount> mounts);

}  // namespace qm::cli::sbx
