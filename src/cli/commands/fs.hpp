#pragma once

// `qm fs create|ls|rm`: the registered file systems of the project.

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
struct FsLsOptions {
  bool json = false;
  bool operator==(const FsLsOptions&) const = default;
};
struct FsRmOptions {
  std::string file_system_id;
  bool operator==(const FsRmOptions&) const = default;
};

Command fs_create_command();
std::expected<FsCreateOptions, std::string> read_fs_create(Matches& matches);
Outcome run_fs_create(CliContext& context, const FsCreateOptions& options, const Io& io);

Command fs_ls_command();
std::expected<FsLsOptions, std::string> read_fs_ls(Matches& matches);
Outcome run_fs_ls(CliContext& context, const FsLsOptions& options, const Io& io);

Command fs_rm_command();
std::expected<FsRmOptions, std::string> read_fs_rm(Matches& matches);
Outcome run_fs_rm(CliContext& context, const FsRmOptions& options, const Io& io);

// The group: its grammar and the reading of its matches (the project context is needed).
Command fs_command();
ReadResult read_fs(Matches& matches);

}  // namespace qm::cli
