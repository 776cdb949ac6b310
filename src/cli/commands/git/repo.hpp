#pragma once

// The repository commands, both directly under `qm git` and under its hidden
// `repo` group: create, ls, rm, fork, archive and restore. Each mints a
// credential for the whole project.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct CreateOptions {
  std::string repo;
  std::string default_branch = "main";
  bool json = false;
  bool operator==(const CreateOptions&) const = default;
};
Command create_command();
[[nodiscard]] std::expected<CreateOptions, std::string> read_create(Matches& matches);
[[nodiscard]] Outcome run_create(CliContext& context, const CreateOptions& options, const Io& io);

struct LsOptions {
  bool json = false;
  bool operator==(const LsOptions&) const = default;
};
Command ls_command();
[[nodiscard]] std::expected<LsOptions, std::string> read_ls(Matches& matches);
[[nodiscard]] Outcome run_ls(CliContext& context, const LsOptions& options, const Io& io);

struct RmOptions {
  std::string repo;
  bool operator==(const RmOptions&) const = default;
};
Command rm_command();
[[nodiscard]] std::expected<RmOptions, std::string> read_rm(Matches& matches);
[[nodiscard]] Outcome run_rm(CliContext& context, const RmOptions& options, const Io& io);

struct ForkOptions {
  std::string repo;  // the new repository
  std::string base_repo;
  bool operator==(const ForkOptions&) const = default;
};
Command fork_command();
[[nodiscard]] std::expected<ForkOptions, std::string> read_fork(Matches& matches);
[[nodiscard]] Outcome run_fork(CliContext& context, const ForkOptions& options, const Io& io);

struct ArchiveOptions {
  std::string repo;
  bool operator==(const ArchiveOptions&) const = default;
};
Command archive_command();
[[nodiscard]] std::expected<ArchiveOptions, std::string> read_archive(Matches& matches);
[[nodiscard]] Outcome run_archive(CliContext& context, const ArchiveOptions& options, const Io& io);

struct RestoreOptions {
  std::string repo;
  bool operator==(const RestoreOptions&) const = default;
};
Command restore_command();
[[nodiscard]] std::expected<RestoreOptions, std::string> read_restore(Matches& matches);
[[nodiscard]] Outcome run_restore(CliContext& context, const RestoreOptions& options, const Io& io);

}  // namespace qm::cli::git
