#pragma once

// The PTY WebSocket protocol: the upgrade's URL and headers (the routing header set is
// shared with the tunnel), the frames in both directions, and their failure texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/context.hpp"
#include "cli/error.hpp"
#include "support/net/websocket.hpp"
#include "support/net/websocket_frame.hpp"

namespace qm::cli {

enum class PtyOpcode : std::uint8_t { Data = 0x00, Resize = 0x01, Ready = 0x02, Exit = 0x03 };

// The headers of a WebSocket upgrade whose value may fail the header rule.
enum class UpgradeHeader { Bearer, Organization, Project, Host, SandboxId, RouteHint, PtyToken };

// "invalid bearer token header: failed to parse header value" and its siblings.
CliError invalid_header_error(UpgradeHeader header);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The routing header set of a WebSocket upgrade, in order: authorization (API key, else
// personal access token, else none), the forwarded organization and project whenever the
// context has them, host or the sandbox ID, and the route hint. The first value that is no
// valid header value fails with its text.
[[nodiscard]] std::expected<HeaderPairs, CliError> websocket_routing_headers(
    const CliContext& context, const ResolvedSandbox& sandbox);

// The HTTP proxy of a WebSocket connection, by the rules of the command's HTTP requests: a
// ws URL goes as an http one, a wss URL as an https one. None for a direct connection.
std::optional<std::string> websocket_proxy(const CliContext& context,
                                           const support::WsRequest& request);

// "{base}/api/v1/pty/{session}/ws?token={token}", the base being the proxy URL with
// "https://" turned into "wss://" and then "http://" into "ws://", and the session ID
// percent-encoded as one path segment (callers refuse "", "." and ".." first, with
// pty_session_segment).
std::string pty_websocket_url(std::string_view proxy_url, std::string_view session_id,
                              std::string_view token);

// A PTY session ID as one URL path segment, or the `Usage` error every other id gets.
[[nodiscard]] std::expected<std::string, CliError> pty_session_segment(std::string_view session_id);

std::string pty_data_frame(std::string_view bytes);
std::string pty_resize_frame(std::uint16_t cols, std::uint16_t rows);
std::string pty_ready_frame();

// What the output reader does with one message from the proxy.
struct PtyIncoming {
  enum class Kind { Output, Exit, Ignore } kind = Kind::Ignore;
  std::string_view output;             // Output: bytes for the terminal
  std::optional<std::int32_t> status;  // Exit: the remote status, if any
};
PtyIncoming read_pty_message(const support::WsMessage& message);

// The status of a Close reason "exit:{n}" (an optional sign, then digits, within range).
std::optional<std::int32_t> exit_status_from_close_reason(std::string_view reason);

}  // namespace qm::cli
