#pragma once

// The options `qm sbx create` and `qm sbx run` share for the sandbox they ask for: exposed
// ports and outbound network rules. Both records keep these fields under the same names, so
// one grammar and one reader serve them; the request body is create's (create_request_body).

#include <vector>

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

// Appends --expose, --allow-unauthenticated-access, --no-internet, --network-allow and
// --network-deny, in this order.
void add_sandbox_access_args(std::vector<grammar::Arg>& args);

// Reads what add_sandbox_access_args declared into the record's fields of the same names.
template <typename Options>
void read_sandbox_access(grammar::Reader& r, Options& v) {
  v.ports = r.list<std::uint16_t>("ports");
  v.allow_unauthenticated_access = r.flag("allow_unauthenticated_access");
  v.no_internet = r.flag("no_internet");
  v.network_allow = r.list("network_allow");
  v.network_deny = r.list("network_deny");
}

}  // namespace qm::cli::sbx
