#pragma once

// The options commands share: the sandbox `qm sbx create` and `qm sbx run` ask for (one record,
// whose request body is create's, create_request_body), and the process `qm sbx exec` and
// `qm sbx run` start (fields of the same names in each record; the body is exec's,
// exec_request_body). Each command keeps its own help texts where they differ.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

// The sandbox asked for: resources, image, exposed ports and outbound network rules.
struct SandboxSpec {
  std::optional<double> cpus;
  std::optional<std::int64_t> memory;  // MB
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::string> image;
  std::vector<std::uint16_t> ports;  // never 9501
  bool allow_unauthenticated_access = false;
  bool no_internet = false;
  std::vector<std::string> network_allow;
  std::vector<std::string> network_deny;
  bool operator==(const SandboxSpec&) const = default;
};

// Appends --expose, --allow-unauthenticated-access, --no-internet, --network-allow and
// --network-deny, in this order.
void add_sandbox_access_args(std::vector<grammar::Arg>& args);

// Reads what add_sandbox_access_args declared into the `SandboxSpec` record.
void read_sandbox_access(grammar::Reader& r, SandboxSpec& spec);

// Appends --workdir, --env and --user, in this order.
void add_process_args(std::vector<grammar::Arg>& args);

// Reads what add_process_args declared into the record's fields of the same names.
template <typename Options>
void read_process_options(grammar::Reader& r, Options& v) {
  v.workdir = r.optional("workdir");
  v.env = r.list("env");
  v.user = r.optional("user");
}

}  // namespace qm::cli::sbx
