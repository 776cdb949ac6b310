/*
 * Appends the port and outbound-network options to a caller's argument list. The first string of
 * each builder call is the name read_sandbox_access looks the value up by, so the two must change
 * together.
 */
#include "cli/commands/sbx/sandbox_spec.hpp"

#include "cli/value_parsers.hpp"

namespace qm::cli::sbx {

using namespace grammar;

void add_sandbox_access_args(std::vector<Arg>& args) {
  // The parser has to yield 16-bit numbers, since read_sandbox_access asks for this list as
  // std::uint16_t.
  args.push_back(std::move(repeated(option("ports", "expose", 'x',
                                           "Expose a port via the sandbox proxy (can be repeated)"))
                               .value_parser(exposed_port_value())));
  args.push_back(std::move(flag("allow_unauthenticated_access", "allow-unauthenticated-access",
                                "Allow unauthenticated proxy access to this sandbox")
                               .hide()));
  args.push_back(flag("no_internet", "no-internet", 'N', "Block all outbound internet access"));
  args.push_back(repeated(option("network_allow", "network-allow", 'A',
                                 "Allow outbound traffic to this IP or CIDR (can be repeated)")));
  args.push_back(repeated(option("network_deny", "network-deny", 'D',
                                 "Deny outbound traffic to this IP or CIDR (can be repeated)")));
}

}  // namespace qm::cli::sbx
