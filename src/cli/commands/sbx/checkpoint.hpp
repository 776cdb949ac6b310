#pragma once

// `qm sbx checkpoint`: snapshots a sandbox; its subcommands `ls` and `rm` (in checkpoint/)
// list and delete snapshots.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/commands/sbx/shared/enums.hpp"
#include "support/net/http.hpp"

namespace qm::cli::sbx {

// The snapshot of a sandbox; the handler refuses a missing `sandbox_id`.
struct CheckpointOptions {
  std::optional<std::string> sandbox_id;
  double timeout = 300.0;  // seconds
  std::optional<CheckpointType> checkpoint_type;
  bool operator==(const CheckpointOptions&) const = default;
};

// The command with its subcommands; the reader gives a subcommand when one was written,
// else the snapshot of `CheckpointOptions`.
Command checkpoint_command();
[[nodiscard]] ReadResult read_checkpoint(Matches& matches);
[[nodiscard]] Outcome run_checkpoint(CliContext& context, const CheckpointOptions& options,
                                     const Io& io);

CliError checkpoint_needs_sandbox();  // neither a sandbox nor ls/rm

// The snapshot's record as untyped JSON. A 404 is `ExitCode` 1 and prints nothing: each
// caller decides what a missing snapshot means.
[[nodiscard]] std::expected<nlohmann::json, CliError> fetch_snapshot(
    const CliContext& context, const support::HttpClient& client, std::string_view snapshot_id);

}  // namespace qm::cli::sbx
