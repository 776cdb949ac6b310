#pragma once

// `qm sbx kill`: kill a sandbox process (or stop a managed process).

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct KillOptions {
  std::string sandbox_id;
  std::string process;
  bool operator==(const KillOptions&) const = default;
};

Command kill_command();
[[nodiscard]] std::expected<KillOptions, std::string> read_kill(Matches& matches);
[[nodiscard]] Outcome run_kill(CliContext& context, const KillOptions& options, const Io& io);

}  // namespace qm::cli::sbx
