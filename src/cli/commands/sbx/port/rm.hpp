#pragma once

// `qm sbx port rm`: stop exposing ports of a sandbox.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PortRmOptions {
  std::string sandbox_id;
  std::vector<std::uint16_t> ports;
  bool operator==(const PortRmOptions&) const = default;
};

Command port_rm_command();
[[nodiscard]] std::expected<PortRmOptions, std::string> read_port_rm(Matches& matches);
[[nodiscard]] Outcome run_port_rm(CliContext& context, const PortRmOptions& options, const Io& io);

}  // namespace qm::cli::sbx
