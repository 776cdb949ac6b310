#pragma once

// `qm ls` (also `qm app ls`): lists the applications deployed in the namespace. `qm ls ls`
// is accepted and does the same.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

enum class ApplicationsCommand { Ls };

// The record of both `ls` commands; the handler does the same with or without the inner `ls`.
struct LsOptions {
  std::optional<ApplicationsCommand> command;
  bool operator==(const LsOptions&) const = default;
};

// Adds the grammar of the record to an `ls` command.
Command applications_args_command(Command command);
std::optional<Guard> required_guard(const LsOptions& options);

Command ls_command();
[[nodiscard]] std::expected<LsOptions, std::string> read_ls(Matches& matches);
[[nodiscard]] Outcome run_ls(CliContext& context, const LsOptions& options, const Io& io);

}  // namespace qm::cli
