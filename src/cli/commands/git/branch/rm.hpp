#pragma once

// `qm git branch rm`: deletes a branch of a repository.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct BranchRmOptions {
  std::string repo;
  std::string branch;
  bool operator==(const BranchRmOptions&) const = default;
};
Command branch_rm_command();
[[nodiscard]] std::expected<BranchRmOptions, std::string> read_branch_rm(Matches& matches);
[[nodiscard]] Outcome run_branch_rm(CliContext& context, const BranchRmOptions& options,
                                    const Io& io);

}  // namespace qm::cli::git
