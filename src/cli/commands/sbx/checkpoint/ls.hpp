#pragma once

// `qm sbx checkpoint ls`: every snapshot of the project.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct CheckpointLsOptions {
  bool operator==(const CheckpointLsOptions&) const = default;
};

Command checkpoint_ls_command();
[[nodiscard]] std::expected<CheckpointLsOptions, std::string> read_checkpoint_ls(Matches& matches);
[[nodiscard]] Outcome run_checkpoint_ls(CliContext& context, const CheckpointLsOptions& options,
                                        const Io& io);

}  // namespace qm::cli::sbx
