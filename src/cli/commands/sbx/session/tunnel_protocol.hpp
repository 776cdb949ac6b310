#pragma once

// The TCP tunnel's address and upgrade headers, and how its WebSocket errors are read.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/commands/sbx/session/pty_protocol.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/context.hpp"
#include "cli/error.hpp"
#include "support/error.hpp"
#include "support/net/websocket.hpp"

namespace qm::cli {

// The proxy URL with scheme "wss" (from https) or "ws" (from anything else), the path
// "/api/v1/tunnels/tcp" and the query "port={remote_port}".
[[nodiscard]] std::expected<std::string, CliError> tunnel_websocket_url(std::string_view proxy_url,
                                                                        std::uint16_t remote_port);

// The routing header set; unlike a PTY session, a tunnel needs a credential.
[[nodiscard]] std::expected<HeaderPairs, CliError> tunnel_headers(const CliContext& context,
                                                                  const ResolvedSandbox& sandbox);

// Whether a WebSocket error is a normal end: a closed connection always; a reset without
// closing handshake or a disconnect only once either side has started closing.
bool is_expected_close(const support::WsError& error, bool closing);

support::Error websocket_request_context(const support::WsError& error);
// "websocket handshake failed with HTTP 403 Forbidden" or "websocket connection failed: {}".
support::Error tunnel_connect_error(const support::WsError& error);
support::Error tunnel_task_failed_error(std::string_view description);

}  // namespace qm::cli
