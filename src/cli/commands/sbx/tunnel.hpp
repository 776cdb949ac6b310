#pragma once

// `qm sbx tunnel`: forwards a local TCP port into a sandbox.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct TunnelOptions {
  std::string sandbox_id;
  std::uint16_t remote_port = 0;
  std::optional<std::uint16_t> listen_port;  // the remote port when absent
  bool operator==(const TunnelOptions&) const = default;
};

Command tunnel_command();
[[nodiscard]] std::expected<TunnelOptions, std::string> read_tunnel(Matches& matches);
[[nodiscard]] Outcome run_tunnel(CliContext& context, const TunnelOptions& options, const Io& io);

}  // namespace qm::cli::sbx
