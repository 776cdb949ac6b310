#pragma once

// `qm fs rm`: deletes a file system of the project by its id.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct FsRmOptions {
  std::string file_system_id;
  bool operator==(const FsRmOptions&) const = default;
};

Command fs_rm_command();
[[nodiscard]] std::expected<FsRmOptions, std::string> read_fs_rm(Matches& matches);
[[nodiscard]] Outcome run_fs_rm(CliContext& context, const FsRmOptions& options, const Io& io);

}  // namespace qm::cli
