#include "cli/commands/sbx/port/common.hpp"

#include "cli/commands/sbx/port_state.hpp"
#include "cli/commands/sbx/sandbox.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/value_parsers.hpp"

namespace qm::cli::sbx {

support::args::Arg ports_arg(std::string help) {
  return std::move(
      grammar::list_positional("ports", std::move(help)).value_parser(exposed_port_value()));
}

std::expected<nlohmann::json, CliError> get_sandbox_json(CliContext& context,
                                                         std::string_view identifier) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(identifier);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto response =
      send_checked(*client, support::Request("GET", std::move(*url)), "failed to get sandbox");
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_body(*response);
}

namespace {

std::expected<nlohmann::json, CliError> update_sandbox_ports(
    CliContext& context, std::string_view identifier, const std::vector<std::uint16_t>& ports,
    bool allow) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(identifier);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  if (!url) return std::unexpected(std::move(url.error()));
  PendingRequest request("PATCH", std::move(*url));
  request.header("Content-Type", "application/json");
  request.request.body = ports_update_body(ports, allow);
  auto response = send_checked(*client, std::move(request), "failed to update sandbox ports");
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_body(*response);
}

}  // namespace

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

}  // namespace qm::cli::sbx
