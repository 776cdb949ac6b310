/*
 * Prepares the address and headers that a tunnel connects with, and decides how its WebSocket
 * errors are judged and worded. The listener asks for the URL and headers once, before it binds
 * its port, so a bad proxy URL or a missing credential fails early. The error functions serve each
 * bridged connection afterwards.
 */
#include "cli/commands/sbx/session/tunnel_protocol.hpp"

#include <fmt/format.h>

#include "sdk/error.hpp"
#include "support/net/url.hpp"

namespace qm::cli {

std::expected<std::string, CliError> tunnel_websocket_url(std::string_view proxy_url,
                                                          std::uint16_t remote_port) {
  auto url = support::parse_url(proxy_url);
  if (!url) {
    return std::unexpected(CliError(support::Error(
        fmt::format("invalid sandbox proxy base URL: {}", proxy_url),
        std::make_shared<const support::Cause>(support::Cause{
            "not an absolute URL", support::debug_quote("not an absolute URL"), nullptr}))));
  }
  std::string scheme = url->scheme == "https" ? "wss" : "ws";
  // The URL Standard's scheme change: special to special only, and a file URL needs a host.
  if (!url->is_special() || (url->scheme == "file" && (!url->host || url->host->empty())))
    return std::unexpected(CliError::other("failed to convert proxy URL to websocket URL"));
  url->scheme = scheme;
  // A port that is the new scheme's default, 443 for wss or 80 for ws, is left out of the URL.
  if (url->port && url->port == support::default_port(scheme)) url->port.reset();
  url->has_opaque_path = false;
  // The base URL's own path and query are replaced, not extended: for remote port 7000 the result
  // ends in "/api/v1/tunnels/tcp?port=7000".
  url->path_segments = {"api", "v1", "tunnels", "tcp"};
  url->query = fmt::format("port={}", remote_port);
  return url->serialize();
}

std::expected<HeaderPairs, CliError> tunnel_headers(const CliContext& context,
                                                    const ResolvedSandbox& sandbox) {
  // Either credential is enough; only when both are absent does the tunnel stop here.
  if (!context.api_key && !context.personal_access_token)
    return std::unexpected(CliError::auth("No authentication configured"));
  return websocket_routing_headers(context, sandbox);
}

bool is_expected_close(const support::WsError& error, bool closing) {
  using Kind = support::WsError::Kind;
  switch (error.kind) {
    case Kind::ConnectionClosed:
    case Kind::AlreadyClosed:
      return true;
    case Kind::ResetWithoutClosingHandshake:
      return closing;
    // Closing excuses only I/O errors that mean a lost peer; other I/O errors, and the kinds under
    // `default`, stay failures even then.
    case Kind::Io:
      return closing && support::is_disconnect_error(error.io);
    default:
      return false;
  }
}

support::Error websocket_request_context(const support::WsError& error) {
  return support::Error::wrap("failed to build websocket request", error);
}

support::Error tunnel_connect_error(const support::WsError& error) {
  // Without an HTTP status there is no reply to name, so such a handshake error gets the general
  // text below.
  if (error.kind == support::WsError::Kind::Handshake && error.http_status != 0)
    return support::Error(fmt::format("websocket handshake failed with HTTP {}",
                                      sdk::http_status_text(error.http_status)));
  return support::Error(fmt::format("websocket connection failed: {}", error.text()));
}

support::Error tunnel_task_failed_error(std::string_view description) {
  return support::Error(fmt::format("tunnel task failed: {}", description));
}

}  // namespace qm::cli
