#include "cli/commands/sbx/checkpoint.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command checkpoint_command() {
  Command cmd("checkpoint");
  cmd.group(ArgGroup{"SnapshotArgs", {"sandbox_id", "timeout", "checkpoint_type"}});
  cmd.subcommand(std::move(Command("ls").about("List all snapshots")));
  cmd.subcommand(leaf("rm", "Delete one or more snapshots", "Rm",
                      {list_positional("snapshot_ids", "Snapshot IDs")}));
  cmd.arg(positional("sandbox_id", "Sandbox ID or name"));
  cmd.arg(std::move(option("timeout", "timeout", 't', "Max seconds to wait")
                        .value_parser(ValueParser::f64())
                        .default_value("300")
                        .requires_arg("sandbox_id")));
  cmd.arg(std::move(option("checkpoint_type", "checkpoint-type",
                           "Optional checkpoint type. When omitted, the client sends no "
                           "`snapshot_type` and the server applies its default (currently "
                           "`filesystem`). `memory` captures VM memory + filesystem state, "
                           "`filesystem` captures filesystem only")
                        .value_parser(enum_parser(ValueEnum<CheckpointType>::values))
                        .requires_arg("sandbox_id")));
  cmd.about("Create a checkpoint (snapshot) or list checkpoints");
  cmd.alias("snapshot");
  return cmd;
}

std::expected<CheckpointOptions, std::string> read_checkpoint(Matches& matches) {
  std::optional<CheckpointSubcommand> subcommand;
  if (matches.subcommand_name()) {
    auto sub = matches.remove_subcommand();
    if (!sub) return std::unexpected(support::args::missing_subcommand_text());
    if (sub->first == "ls") {
      subcommand = CheckpointSubcommand{CheckpointLsOptions{}};
    } else if (sub->first == "rm") {
      Reader s(sub->second);
      subcommand = CheckpointSubcommand{CheckpointRmOptions{.snapshot_ids = s.list("snapshot_ids")}};
    } else {
      return std::unexpected(support::args::unrecognized_subcommand_text(sub->first));
    }
  }
  Reader r(matches);
  CheckpointOptions v{.subcommand = std::move(subcommand),
                      .sandbox_id = r.optional("sandbox_id"),
                      .timeout = r.required<double>("timeout"),
                      .checkpoint_type = r.choice<CheckpointType>("checkpoint_type")};
  return r.finish(std::move(v));
}

CliError checkpoint_needs_sandbox() {
  return CliError::usage("checkpoint requires a sandbox ID or the 'ls' subcommand");
}

Outcome run_checkpoint(CliContext&, const CheckpointOptions& options, const Io&) {
  if (options.subcommand) {
    const bool ls = std::holds_alternative<CheckpointLsOptions>(options.subcommand->value);
    return std::unexpected(not_built(ls ? "sbx checkpoint ls" : "sbx checkpoint rm"));
  }
  if (!options.sandbox_id) return std::unexpected(checkpoint_needs_sandbox());
  return std::unexpected(not_built("sbx checkpoint"));
}

}  // namespace qm::cli::sbx
