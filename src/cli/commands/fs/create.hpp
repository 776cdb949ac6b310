#pragma once

// `qm fs create`: registers a new file system of the project.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct FsCreateOptions {
  std::string name;
  std::optional<std::string> description;
  bool json = false;
  bool operator==(const FsCreateOptions&) const = default;
};

Command fs_create_command();
[[nodiscard]] std::expected<FsCreateOptions, std::string> read_fs_create(Matches& matches);
[[nodiscard]] Outcome run_fs_create(CliContext& context, const FsCreateOptions& options,
                                    const Io& io);

}  // namespace qm::cli
