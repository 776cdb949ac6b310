/*
 * Declares the grammar, reader and handler of the command, which are used in that order, with
 * CheckpointRmOptions carrying the IDs from the reader to the handler.
 */
#pragma once

// `qm sbx checkpoint rm`: deletes snapshots.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct CheckpointRmOptions {
  // Deleted in this order, up to the first failure.
  std::vector<std::string> snapshot_ids;
  bool operator==(const CheckpointRmOptions&) const = default;
};

Command checkpoint_rm_command();
[[nodiscard]] std::expected<CheckpointRmOptions, std::string> read_checkpoint_rm(Matches& matches);
[[nodiscard]] Outcome run_checkpoint_rm(CliContext& context, const CheckpointRmOptions& options,
                                        const Io& io);

}  // namespace qm::cli::sbx
