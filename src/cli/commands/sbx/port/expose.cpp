/*
 * Exposes ports of a sandbox. Only the grammar and options are its own; reading the record,
 * planning and updating happen in change_ports.
 */
#include "cli/commands/sbx/port/expose.hpp"

#include "cli/commands/sbx/port/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command port_expose_command() {
  return leaf("expose", "Expose one or more ports and enable unauthenticated access", "Expose",
              {sandbox_id(), ports_arg("Ports to expose")});
}

std::expected<PortExposeOptions, std::string> read_port_expose(Matches& matches) {
  Reader r(matches);
  PortExposeOptions v{.sandbox_id = r.required("sandbox_id"),
                      .ports = r.list<std::uint16_t>("ports")};
  return r.finish(std::move(v));
}

Outcome run_port_expose(CliContext& context, const PortExposeOptions& options, const Io& io) {
  // The final true selects exposing; false would make the same call remove the given ports.
  return change_ports(context, io, options.sandbox_id, options.ports, true);
}

}  // namespace qm::cli::sbx
