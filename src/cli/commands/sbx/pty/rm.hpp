#pragma once

// `qm sbx pty rm`: removes PTY sessions of a sandbox.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PtyRmOptions {
  std::string sandbox_id;
  std::vector<std::string> session_ids;
  bool operator==(const PtyRmOptions&) const = default;
};

Command pty_rm_command();
[[nodiscard]] std::expected<PtyRmOptions, std::string> read_pty_rm(Matches& matches);
[[nodiscard]] Outcome run_pty_rm(CliContext& context, const PtyRmOptions& options, const Io& io);

}  // namespace qm::cli::sbx
