#pragma once

// `qm sbx restart`: restart a managed sandbox process.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct RestartOptions {
  std::string sandbox_id;
  std::string process;
  bool operator==(const RestartOptions&) const = default;
};

Command restart_command();
[[nodiscard]] std::expected<RestartOptions, std::string> read_restart(Matches& matches);
[[nodiscard]] Outcome run_restart(CliContext& context, const RestartOptions& options, const Io& io);

}  // namespace qm::cli::sbx
