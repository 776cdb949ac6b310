/*
 * Declares option groups that several sandbox commands share and reads them back into records. An
 * option and its reader are tied only by the ID string given first, so "ports" or "no_internet"
 * must be spelt the same in add_sandbox_access_args and read_sandbox_access. add_process_args
 * pairs in the same way with the read_process_options template in the header.
 */
#include "cli/commands/sbx/shared/sandbox_spec.hpp"

#include "cli/value_parsers.hpp"

namespace qm::cli::sbx {

using namespace grammar;

void add_sandbox_access_args(std::vector<Arg>& args) {
  // The value parser has to fit the list of std::uint16_t that read_sandbox_access takes from this
  // argument.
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

// Fills only the access fields; cpus, memory, disk_mb and image keep what the caller put there.
void read_sandbox_access(Reader& r, SandboxSpec& spec) {
  spec.ports = r.list<std::uint16_t>("ports");
  spec.allow_unauthenticated_access = r.flag("allow_unauthenticated_access");
  spec.no_internet = r.flag("no_internet");
  spec.network_allow = r.list("network_allow");
  spec.network_deny = r.list("network_deny");
}

void add_process_args(std::vector<Arg>& args) {
  args.push_back(option("workdir", "workdir", 'w', "Working directory"));
  args.push_back(repeated(option("env", "env", 'e', "Environment variable (KEY=VALUE)")));
  args.push_back(option("user", "user",
                        "Process user to run as: username, uid, or uid:gid (default: the "
                        "image's configured user)"));
}

}  // namespace qm::cli::sbx
