#pragma once

// `qm sbx run`: creates a sandbox, runs one command in it and streams its output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands/sbx/shared/sandbox_spec.hpp"

namespace qm::cli::sbx {

struct RunOptions {
  std::string command;
  std::vector<std::string> args;
  // Resources always set: run has no snapshot to inherit them from.
  SandboxSpec spec{.cpus = 1.0, .memory = 1024};
  std::optional<double> timeout;
  std::optional<std::string> workdir;
  std::vector<std::string> env;
  std::optional<std::string> user;
  bool keep = false;
  bool operator==(const RunOptions&) const = default;
};

Command run_command();
[[nodiscard]] std::expected<RunOptions, std::string> read_run(Matches& matches);
[[nodiscard]] Outcome run_run(CliContext& context, const RunOptions& options, const Io& io);

}  // namespace qm::cli::sbx
