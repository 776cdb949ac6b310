#pragma once

// `qm git rm` (also `qm git repo rm`): deletes a repository.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct RmOptions {
  std::string repo;
  bool operator==(const RmOptions&) const = default;
};
Command rm_command();
[[nodiscard]] std::expected<RmOptions, std::string> read_rm(Matches& matches);
[[nodiscard]] Outcome run_rm(CliContext& context, const RmOptions& options, const Io& io);

}  // namespace qm::cli::git
