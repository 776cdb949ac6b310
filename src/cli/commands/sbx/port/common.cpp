/*
 * Holds the sandbox fetch and the port update behind the port subcommands. A change reads the
 * record, plans against its current ports, and sends a PATCH only if the plan calls for one. The
 * text printed after an update comes from the server's reply, not from the plan.
 */
#include "cli/commands/sbx/port/common.hpp"

#include "cli/commands/sbx/shared/port_state.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_request.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/value_parsers.hpp"

namespace qm::cli::sbx {

// The value parser is attached here, so the commands using this positional apply the same port
// check while arguments are read.
support::args::Arg ports_arg(std::string help) {
  return std::move(
      grammar::list_positional("ports", std::move(help)).value_parser(exposed_port_value()));
}

std::expected<nlohmann::json, CliError> get_sandbox_json(CliContext& context,
                                                         std::string_view identifier) {
  auto request = sandbox_request(context, "GET", identifier);
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = request->send("failed to get sandbox");
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_body(*response);
}

namespace {

// Sends the planned ports and allow setting together in one body, and returns the updated record
// from the reply.
std::expected<nlohmann::json, CliError> update_sandbox_ports(
    CliContext& context, std::string_view identifier, const std::vector<std::uint16_t>& ports,
    bool allow) {
  auto request = sandbox_request(context, "PATCH", identifier);
  if (!request) return std::unexpected(std::move(request.error()));
  request->json_body(ports_update_body(ports, allow));
  auto response = request->send("failed to update sandbox ports");
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_body(*response);
}

}  // namespace

Outcome change_ports(CliContext& context, const Io& io, const std::string& identifier,
                     const std::vector<std::uint16_t>& given, bool expose) {
  auto record = get_sandbox_json(context, identifier);
  if (!record) return std::unexpected(std::move(record.error()));
  auto current = read_port_state(*record);
  // Both planners take the same inputs and give the same kind of plan, so the steps after this one
  // are shared.
  auto change =
      expose ? plan_expose(identifier, current, given) : plan_remove(identifier, current, given);
  // Nothing to change is a success: the planner's own text is printed and no update is sent.
  if (!change.needed) return io.print(change.unchanged_text);
  auto updated = update_sandbox_ports(context, identifier, change.ports, change.allow);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Read again from the updated record, so the user sees the ports the server now reports.
  auto state = read_port_state(*updated);
  return io.print(expose ? exposed_text(identifier, state) : removed_text(identifier, state));
}

}  // namespace qm::cli::sbx
