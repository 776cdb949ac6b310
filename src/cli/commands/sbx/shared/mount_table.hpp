#pragma once

// The mounts of a sandbox as `qm sbx fs` shows them.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "sdk/sandbox_records.hpp"

namespace qm::cli::sbx {

// `head`, then the table and a line break or "No file systems mounted.\n". The rows are
// charged against `limit` (`ReplyTable`, as "failed to show mounts").
[[nodiscard]] std::expected<std::string, CliError> mount_table_text(
    std::span<const sdk::FileSystemMount> mounts, std::size_t limit, std::string_view head = {});
// The pretty JSON array and a line break ("[]\n" when empty).
std::string mounts_json_text(std::span<const sdk::FileSystemMount> mounts);

}  // namespace qm::cli::sbx
