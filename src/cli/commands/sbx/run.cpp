#include "cli/commands/sbx/run.hpp"

#include "cli/value_parsers.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command run_command() {
  return leaf(
      "run", "Create a sandbox, run a command, and stream output", "Run",
      {
          required_positional("command", "Command to execute"),
          trailing_args(),
          option("image", "image", 'i', "Container image"),
          std::move(option("cpus", "cpus", 'c', "Number of CPUs")
                        .value_parser(ValueParser::f64())
                        .default_value("1.0")),
          std::move(option("memory", "memory", 'm', "Memory in MB")
                        .value_parser(i64_parser())
                        .default_value("1024")),
          std::move(option("disk_mb", "disk_mb",
                           "Root disk size in MB (default: 10240 for new sandboxes)")
                        .value_parser(ValueParser::u64())),
          std::move(option("timeout", "timeout", 't', "Command timeout in seconds")
                        .value_parser(ValueParser::f64())),
          option("workdir", "workdir", 'w', "Working directory"),
          repeated(option("env", "env", 'e', "Environment variable (KEY=VALUE)")),
          option("user", "user",
                 "Process user to run as: username, uid, or uid:gid (default: the image's "
                 "configured user)"),
          flag("keep", "keep", 'k', "Keep sandbox after command exits"),
          std::move(repeated(option("ports", "expose", 'x',
                                    "Expose a port via the sandbox proxy (can be repeated)"))
                        .value_parser(exposed_port_value())),
          std::move(flag("allow_unauthenticated_access", "allow-unauthenticated-access",
                         "Allow unauthenticated proxy access to this sandbox")
                        .hide()),
          flag("no_internet", "no-internet", 'N', "Block all outbound internet access"),
          repeated(option("network_allow", "network-allow", 'A',
                          "Allow outbound traffic to this IP or CIDR (can be repeated)")),
          repeated(option("network_deny", "network-deny", 'D',
                          "Deny outbound traffic to this IP or CIDR (can be repeated)")),
      });
}

std::expected<RunOptions, std::string> read_run(Matches& matches) {
  Reader r(matches);
  RunOptions v{
      .command = r.required("command"),
      .args = r.list("args"),
      .image = r.optional("image"),
      .cpus = r.required<double>("cpus"),
      .memory = r.required<std::int64_t>("memory"),
      .disk_mb = r.optional<std::uint64_t>("disk_mb"),
      .timeout = r.optional<double>("timeout"),
      .workdir = r.optional("workdir"),
      .env = r.list("env"),
      .user = r.optional("user"),
      .keep = r.flag("keep"),
      .ports = r.list<std::uint16_t>("ports"),
      .allow_unauthenticated_access = r.flag("allow_unauthenticated_access"),
      .no_internet = r.flag("no_internet"),
      .network_allow = r.list("network_allow"),
      .network_deny = r.list("network_deny"),
  };
  return r.finish(std::move(v));
}

Outcome run_run(CliContext& , const RunOptions& , const Io& ) {
  return std::unexpected(not_built("sbx run"));
}

}  // namespace qm::cli::sbx
