/*
 * Describes and reads the arguments of the tunnel command and hands them to `run_tunnel_listener`.
 * Both ports go through the same value parser in the grammar and are read back as 16-bit numbers.
 */
#include "cli/commands/sbx/tunnel.hpp"

#include "cli/commands/sbx/session/tunnel.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/value_parsers.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command tunnel_command() {
  return leaf("tunnel", "Tunnel a local TCP port into a sandbox over WebSocket", "Tunnel",
              {
                  sandbox_id("Sandbox ID"),
                  std::move(required_positional("remote_port", "Remote port inside the sandbox")
                                .value_parser(port_value())),
                  std::move(option("listen_port", "listen-port", 'l',
                                   "Local port to listen on (defaults to the remote port)")
                                .value_parser(port_value())),
              });
}

std::expected<TunnelOptions, std::string> read_tunnel(Matches& matches) {
  Reader r(matches);
  // An unwritten listen port stays empty here and is passed on that way, so the fallback to the
  // remote port is not applied in this function.
  TunnelOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .remote_port = r.required<std::uint16_t>("remote_port"),
      .listen_port = r.optional<std::uint16_t>("listen_port"),
  };
  return r.finish(std::move(v));
}

Outcome run_tunnel(CliContext& context, const TunnelOptions& options, const Io& io) {
  // The callback holds `io` by reference, so it may be called only while `io` is alive. Each line
  // is passed through `for_terminal`, told whether standard error is a terminal, before it is
  // noted.
  return run_tunnel_listener(context, options.sandbox_id, options.remote_port, options.listen_port,
                             [&io](std::string_view line) {
                               // The error of a connection may quote the proxy.
                               io.note(support::for_terminal(line, io.stderr_terminal));
                             });
}

}  // namespace qm::cli::sbx
