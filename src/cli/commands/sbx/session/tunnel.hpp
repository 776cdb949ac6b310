#pragma once

// `qm sbx tunnel SANDBOX_ID REMOTE_PORT [-l LISTEN_PORT]`: a local listener on the IPv4
// loopback address whose connections reach a port inside the sandbox, until Ctrl-C.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

// `status` receives the lines for standard error (each with its line end). Returns only on
// a failure or after Ctrl-C.
[[nodiscard]] std::expected<void, CliError> run_tunnel_listener(
    const CliContext& context, std::string_view sandbox_id, std::uint16_t remote_port,
    std::optional<std::uint16_t> listen_port, const std::function<void(std::string_view)>& status);

}  // namespace qm::cli
