#pragma once

// `qm sbx port ls`: the ports a sandbox exposes and whether they need no login.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PortLsOptions {
  std::string sandbox_id;
  bool operator==(const PortLsOptions&) const = default;
};

Command port_ls_command();
[[nodiscard]] std::expected<PortLsOptions, std::string> read_port_ls(Matches& matches);
[[nodiscard]] Outcome run_port_ls(CliContext& context, const PortLsOptions& options, const Io& io);

}  // namespace qm::cli::sbx
