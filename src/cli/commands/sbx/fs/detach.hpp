#pragma once

// `qm sbx fs detach`: detach the file system mounted at a path from a running sandbox.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct FsDetachOptions {
  std::string sandbox_id;
  std::string path;
  bool json = false;
  bool operator==(const FsDetachOptions&) const = default;
};

Command fs_detach_command();
[[nodiscard]] std::expected<FsDetachOptions, std::string> read_fs_detach(Matches& matches);
[[nodiscard]] Outcome run_fs_detach(CliContext& context, const FsDetachOptions& options,
                                    const Io& io);

}  // namespace qm::cli::sbx
