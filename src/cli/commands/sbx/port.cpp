#include "cli/commands/sbx/port.hpp"

#include "cli/grammar_builders.hpp"
#include "cli/value_parsers.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command port_command() {
  auto ports = [](std::string help) {
    return std::move(list_positional("ports", std::move(help)).value_parser(exposed_port_value()));
  };
  Command cmd = group_command("port");
  cmd.subcommand(leaf("ls", "List user-exposed ports for a sandbox", "Ls", {sandbox_id()}));
  cmd.subcommand(leaf("expose", "Expose one or more ports and enable unauthenticated access",
                      "Expose", {sandbox_id(), ports("Ports to expose")}));
  cmd.subcommand(leaf("rm", "Remove one or more exposed ports", "Rm",
                      {sandbox_id(), ports("Ports to remove")}));
  cmd.about("Manage user-exposed sandbox ports");
  return cmd;
}

std::expected<PortOptions, std::string> read_port(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  Reader r(m);
  if (name == "ls") return r.finish(PortOptions{PortLsOptions{.sandbox_id = r.required("sandbox_id")}});
  if (name == "expose") {
    PortExposeOptions v{.sandbox_id = r.required("sandbox_id"),
                        .ports = r.list<std::uint16_t>("ports")};
    return r.finish(PortOptions{std::move(v)});
  }
  if (name == "rm") {
    PortRmOptions v{.sandbox_id = r.required("sandbox_id"), .ports = r.list<std::uint16_t>("ports")};
    return r.finish(PortOptions{std::move(v)});
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

Outcome run_port(CliContext&, const PortOptions& options, const Io&) {
  static constexpr const char* kNames[] = {"sbx port ls", "sbx port expose", "sbx port rm"};
  return std::unexpected(not_built(kNames[options.value.index()]));
}

}  // namespace qm::cli::sbx
