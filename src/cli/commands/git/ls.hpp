#pragma once

// `qm git ls` (also `qm git repo ls`): the repositories of the project.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct LsOptions {
  bool json = false;
  bool operator==(const LsOptions&) const = default;
};
Command ls_command();
[[nodiscard]] std::expected<LsOptions, std::string> read_ls(Matches& matches);
[[nodiscard]] Outcome run_ls(CliContext& context, const LsOptions& options, const Io& io);

}  // namespace qm::cli::git
