#pragma once

// `qm sbx fs attach`: attach a registered file system to a running sandbox.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct FsAttachOptions {
  std::string sandbox_id;
  std::string file_system_id;
  std::string path;
  bool json = false;
  bool operator==(const FsAttachOptions&) const = default;
};

Command fs_attach_command();
[[nodiscard]] std::expected<FsAttachOptions, std::string> read_fs_attach(Matches& matches);
[[nodiscard]] Outcome run_fs_attach(CliContext& context, const FsAttachOptions& options,
                                    const Io& io);

}  // namespace qm::cli::sbx
