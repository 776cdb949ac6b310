/*
 * Shows the exposed ports of a sandbox from a single fetch of its record, changing nothing. The
 * port state is read by the same function that expose and rm plan from.
 */
#include "cli/commands/sbx/port/ls.hpp"

#include "cli/commands/sbx/port/common.hpp"
#include "cli/commands/sbx/shared/port_state.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command port_ls_command() {
  return leaf("ls", "List user-exposed ports for a sandbox", "Ls", {sandbox_id()});
}

std::expected<PortLsOptions, std::string> read_port_ls(Matches& matches) {
  Reader r(matches);
  return r.finish(PortLsOptions{.sandbox_id = r.required("sandbox_id")});
}

Outcome run_port_ls(CliContext& context, const PortLsOptions& options, const Io& io) {
  auto record = get_sandbox_json(context, options.sandbox_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The heading text gets the identifier as typed, which may be a name rather than the ID.
  return io.show(port_ls_text(options.sandbox_id, read_port_state(*record)));
}

}  // namespace qm::cli::sbx
