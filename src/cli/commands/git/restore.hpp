#pragma once

// `qm git restore` (also `qm git repo restore`): an archived repository taken back into use.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct RestoreOptions {
  std::string repo;
  bool operator==(const RestoreOptions&) const = default;
};
Command restore_command();
[[nodiscard]] std::expected<RestoreOptions, std::string> read_restore(Matches& matches);
[[nodiscard]] Outcome run_restore(CliContext& context, const RestoreOptions& options, const Io& io);

}  // namespace qm::cli::git
