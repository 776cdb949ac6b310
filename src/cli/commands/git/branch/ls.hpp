#pragma once

// `qm git branch ls`: the branches of a repository, and the table that `qm git info` shows too.

#include <cstddef>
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

// The branch table (name and object id) and its newline, or "no branches found". The rows
// are charged against `limit` (`ReplyTable`, as "failed to list branches").
[[nodiscard]] std::expected<std::string, CliError> render_branch_table(
    const std::vector<sdk::Branch>& branches, std::size_t limit);

}  // namespace qm::cli::git
