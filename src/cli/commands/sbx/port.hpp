#pragma once

// `qm sbx port ls|expose|rm`: the ports a sandbox exposes through its proxy.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PortLsOptions {
  std::string sandbox_id;
  bool operator==(const PortLsOptions&) const = default;
};
struct PortExposeOptions {
  std::string sandbox_id;
  std::vector<std::uint16_t> ports;  // never 9501
  bool operator==(const PortExposeOptions&) const = default;
};
struct PortRmOptions {
  std::string sandbox_id;
  std::vector<std::uint16_t> ports;
  bool operator==(const PortRmOptions&) const = default;
};
struct PortOptions {
  std::variant<PortLsOptions, PortExposeOptions, PortRmOptions> value;
  bool operator==(const PortOptions&) const = default;
};

Command port_command();
std::expected<PortOptions, std::string> read_port(Matches& matches);
Outcome run_port(CliContext& context, const PortOptions& options, const Io& io);

}  // namespace qm::cli::sbx
