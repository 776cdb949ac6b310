#pragma once

// `qm sbx fs ls`: list file systems currently mounted on a sandbox.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct FsLsOptions {
  std::string sandbox_id;
  bool json = false;
  bool operator==(const FsLsOptions&) const = default;
};

Command fs_ls_command();
[[nodiscard]] std::expected<FsLsOptions, std::string> read_fs_ls(Matches& matches);
[[nodiscard]] Outcome run_fs_ls(CliContext& context, const FsLsOptions& options, const Io& io);

}  // namespace qm::cli::sbx
