#pragma once

// `qm fs create|ls|rm`: the registered file systems of the project.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "sdk/file_systems.hpp"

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
[[nodiscard]] std::expected<FsCreateOptions, std::string> read_fs_create(Matches& matches);
[[nodiscard]] Outcome run_fs_create(CliContext& context, const FsCreateOptions& options,
                                    const Io& io);

Command fs_ls_command();
[[nodiscard]] std::expected<FsLsOptions, std::string> read_fs_ls(Matches& matches);
[[nodiscard]] Outcome run_fs_ls(CliContext& context, const FsLsOptions& options, const Io& io);

Command fs_rm_command();
[[nodiscard]] std::expected<FsRmOptions, std::string> read_fs_rm(Matches& matches);
[[nodiscard]] Outcome run_fs_rm(CliContext& context, const FsRmOptions& options, const Io& io);

// The client for the context's organization and project; the credential is checked first.
[[nodiscard]] std::expected<sdk::file_systems::FileSystemsClient, CliError> file_systems_client(
    const CliContext& context);
// The `ls` output: pretty JSON with every record's seven keys, or a table and a count line
// whose rows are charged against `limit` (`ReplyTable`, as "failed to list file systems").
[[nodiscard]] std::expected<std::string, CliError> render_file_systems(
    const std::vector<sdk::file_systems::FileSystem>& file_systems, bool json, std::size_t limit);

// The group: its grammar and the reading of its matches (the project context is needed).
Command fs_command();
[[nodiscard]] ReadResult read_fs(Matches& matches);

}  // namespace qm::cli
