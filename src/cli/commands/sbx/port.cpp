#include "cli/commands/sbx/port.hpp"

#include "cli/commands/sbx/port_state.hpp"
#include "cli/commands/sbx/sandbox.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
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
  if (name == "ls")
    return r.finish(PortOptions{PortLsOptions{.sandbox_id = r.required("sandbox_id")}});
  if (name == "expose") {
    PortExposeOptions v{.sandbox_id = r.required("sandbox_id"),
                        .ports = r.list<std::uint16_t>("ports")};
    return r.finish(PortOptions{std::move(v)});
  }
  if (name == "rm") {
    PortRmOptions v{.sandbox_id = r.required("sandbox_id"),
                    .ports = r.list<std::uint16_t>("ports")};
    return r.finish(PortOptions{std::move(v)});
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

namespace {

std::expected<nlohmann::json, CliError> get_sandbox_json(CliContext& context,
                                                         std::string_view identifier) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(identifier);
  if (!path) return std::unexpected(std::move(path.error()));
  auto response =
      send_checked(*client, support::Request("GET", sandbox_control_url(context, *path)),
                   "failed to get sandbox");
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_body(*response);
}

std::expected<nlohmann::json, CliError> update_sandbox_ports(
    CliContext& context, std::string_view identifier, const std::vector<std::uint16_t>& ports,
    bool allow) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(identifier);
  if (!path) return std::unexpected(std::move(path.error()));
  PendingRequest request("PATCH", sandbox_control_url(context, *path));
  request.header("Content-Type", "application/json");
  request.request.body = ports_update_body(ports, allow);
  auto response = send_checked(*client, std::move(request), "failed to update sandbox ports");
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_body(*response);
}

Outcome change_ports(CliContext& context, const Io& io, const std::string& identifier,
                     const std::vector<std::uint16_t>& given, bool expose) {
  auto record = get_sandbox_json(context, identifier);
  if (!record) return std::unexpected(std::move(record.error()));
  auto current = read_port_state(*record);
  auto change =
      expose ? plan_expose(identifier, current, given) : plan_remove(identifier, current, given);
  if (!change.needed) return io.print(change.unchanged_text);
  auto updated = update_sandbox_ports(context, identifier, change.ports, change.allow);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto state = read_port_state(*updated);
  return io.print(expose ? exposed_text(identifier, state) : removed_text(identifier, state));
}

}  // namespace

Outcome run_port(CliContext& context, const PortOptions& options, const Io& io) {
  if (const auto* ls = std::get_if<PortLsOptions>(&options.value)) {
    auto record = get_sandbox_json(context, ls->sandbox_id);
    if (!record) return std::unexpected(std::move(record.error()));
    return io.print(port_ls_text(ls->sandbox_id, read_port_state(*record)));
  }
  if (const auto* expose = std::get_if<PortExposeOptions>(&options.value))
    return change_ports(context, io, expose->sandbox_id, expose->ports, true);
  const auto& rm = std::get<PortRmOptions>(options.value);
  return change_ports(context, io, rm.sandbox_id, rm.ports, false);
}

}  // namespace qm::cli::sbx
