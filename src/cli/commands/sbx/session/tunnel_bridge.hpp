#pragma once

// One tunnelled TCP connection: its own WebSocket to the proxy's tunnel endpoint, bytes
// both ways as binary messages, and either side's end of input carried across.

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <optional>
#include <string>

#include "cli/commands/sbx/session/pty_protocol.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace qm::cli {

// Bridges `stream` until both sides are done, through the HTTP `proxy` when there is one;
// the error's message is what the listener prints after "Tunnel connection from {} failed: ".
support::async::Awaitable<std::expected<void, support::Error>> handle_tunnel_connection(
    boost::asio::ip::tcp::socket stream, std::string tunnel_url, HeaderPairs tunnel_headers,
    std::optional<std::string> proxy);

}  // namespace qm::cli
