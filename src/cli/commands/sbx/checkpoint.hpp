#pragma once

// `qm sbx checkpoint`: snapshots a sandbox, or with `ls` and `rm` lists and deletes snapshots.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands/sbx/enums.hpp"

namespace qm::cli::sbx {

struct CheckpointLsOptions {
  bool operator==(const CheckpointLsOptions&) const = default;
};
struct CheckpointRmOptions {
  std::vector<std::string> snapshot_ids;
  bool operator==(const CheckpointRmOptions&) const = default;
};
struct CheckpointSubcommand {
  std::variant<CheckpointLsOptions, CheckpointRmOptions> value;
  bool operator==(const CheckpointSubcommand&) const = default;
};

// Without a subcommand the handler needs `sandbox_id`.
struct CheckpointOptions {
  std::optional<CheckpointSubcommand> subcommand;
  std::optional<std::string> sandbox_id;
  double timeout = 300.0;  // seconds
  std::optional<CheckpointType> checkpoint_type;
  bool operator==(const CheckpointOptions&) const = default;
};

Command checkpoint_command();
std::expected<CheckpointOptions, std::string> read_checkpoint(Matches& matches);
Outcome run_checkpoint(CliContext& context, const CheckpointOptions& options, const Io& io);

CliError checkpoint_needs_sandbox();  // neither a sandbox nor ls/rm

}  // namespace qm::cli::sbx
