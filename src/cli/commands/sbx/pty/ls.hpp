#pragma once

// `qm sbx pty ls`: the PTY sessions of a sandbox.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PtyLsOptions {
  std::string sandbox_id;
  bool output_json = false;
  bool operator==(const PtyLsOptions&) const = default;
};

Command pty_ls_command();
[[nodiscard]] std::expected<PtyLsOptions, std::string> read_pty_ls(Matches& matches);
[[nodiscard]] Outcome run_pty_ls(CliContext& context, const PtyLsOptions& options, const Io& io);

}  // namespace qm::cli::sbx
