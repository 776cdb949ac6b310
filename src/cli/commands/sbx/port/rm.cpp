/*
 * Reads a sandbox ID and a list of 16-bit ports, then hands them to `change_ports`, whose last
 * argument, `false`, selects removal. Nothing is validated or printed here, and the outcome of
 * `change_ports` is returned as it comes.
 */
#include "cli/commands/sbx/port/rm.hpp"

#include "cli/commands/sbx/port/common.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command port_rm_command() {
  return leaf("rm", "Remove one or more exposed ports", "Rm",
              {sandbox_id(), ports_arg("Ports to remove")});
}

std::expected<PortRmOptions, std::string> read_port_rm(Matches& matches) {
  Reader r(matches);
  PortRmOptions v{.sandbox_id = r.required("sandbox_id"), .ports = r.list<std::uint16_t>("ports")};
  return r.finish(std::move(v));
}

Outcome run_port_rm(CliContext& context, const PortRmOptions& options, const Io& io) {
  return change_ports(context, io, options.sandbox_id, options.ports, false);
}

}  // namespace qm::cli::sbx
