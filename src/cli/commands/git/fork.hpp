#pragma once

// `qm git fork NEW BASE` (also `qm git repo fork`): a new repository copied from another.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct ForkOptions {
  std::string repo;  // the new repository
  std::string base_repo;
  bool operator==(const ForkOptions&) const = default;
};
Command fork_command();
[[nodiscard]] std::expected<ForkOptions, std::string> read_fork(Matches& matches);
[[nodiscard]] Outcome run_fork(CliContext& context, const ForkOptions& options, const Io& io);

}  // namespace qm::cli::git
