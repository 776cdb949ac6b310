#pragma once

// `qm fs ls`: the registered file systems of the project, as a table or JSON.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "sdk/file_systems.hpp"

namespace qm::cli {

struct FsLsOptions {
  bool json = false;
  bool operator==(const FsLsOptions&) const = default;
};

Command fs_ls_command();
[[nodiscard]] std::expected<FsLsOptions, std::string> read_fs_ls(Matches& matches);
[[nodiscard]] Outcome run_fs_ls(CliContext& context, const FsLsOptions& options, const Io& io);

// The `ls` output: pretty JSON with every record's seven keys, or a table and a count line
// whose rows are charged against `limit` (`ReplyTable`, as "failed to list file systems").
[[nodiscard]] std::expected<std::string, CliError> render_file_systems(
    const std::vector<sdk::file_systems::FileSystem>& file_systems, bool json, std::size_t limit);

}  // namespace qm::cli
