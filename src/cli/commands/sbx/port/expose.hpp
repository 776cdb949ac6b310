#pragma once

// `qm sbx port expose`: expose ports of a sandbox and enable unauthenticated access to them.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PortExposeOptions {
  std::string sandbox_id;
  std::vector<std::uint16_t> ports;  // never 9501
  bool operator==(const PortExposeOptions&) const = default;
};

Command port_expose_command();
[[nodiscard]] std::expected<PortExposeOptions, std::string> read_port_expose(Matches& matches);
[[nodiscard]] Outcome run_port_expose(CliContext& context, const PortExposeOptions& options,
                                      const Io& io);

}  // namespace qm::cli::sbx
