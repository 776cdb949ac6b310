#pragma once

// `qm git branch ls|rm` and `qm git info`: a repository's branches, and its
// summary.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "sdk/artifact_storage/records.hpp"

namespace qm::cli::git {

struct BranchLsOptions {
  std::string repo;
  bool json = false;
  bool operator==(const BranchLsOptions&) const = default;
};
Command branch_ls_command();
[[nodiscard]] std::expected<BranchLsOptions, std::string> read_branch_ls(Matches& matches);
[[nodiscard]] Outcome run_branch_ls(CliContext& context, const BranchLsOptions& options,
                                    const Io& io);

struct BranchRmOptions {
  std::string repo;
  std::string branch;
  bool operator==(const BranchRmOptions&) const = default;
};
Command branch_rm_command();
[[nodiscard]] std::expected<BranchRmOptions, std::string> read_branch_rm(Matches& matches);
[[nodiscard]] Outcome run_branch_rm(CliContext& context, const BranchRmOptions& options,
                                    const Io& io);

struct InfoOptions {
  std::string repo;
  bool json = false;
  bool operator==(const InfoOptions&) const = default;
};
Command info_command();
[[nodiscard]] std::expected<InfoOptions, std::string> read_info(Matches& matches);
[[nodiscard]] Outcome run_info(CliContext& context, const InfoOptions& options, const Io& io);

// The branch table (name and object id) and its newline, or "no branches found". The rows
// are charged against `limit` (`ReplyTable`, as "failed to list branches").
[[nodiscard]] std::expected<std::string, CliError> render_branch_table(
    const std::vector<sdk::Branch>& branches, std::size_t limit);

}  // namespace qm::cli::git
