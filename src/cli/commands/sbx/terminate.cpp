/*
 * Sends one DELETE per named sandbox, in the order given, and reports each one before turning to
 * the next. An error returns at once, so earlier sandboxes stay terminated and reported while
 * later ones get no request.
 */
#include "cli/commands/sbx/terminate.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_request.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command terminate_command() {
  Command cmd = leaf("terminate", "Terminate one or more sandboxes", "Terminate",
                     {list_positional("sandbox_ids", "Sandbox IDs or names")});
  cmd.alias("stop");
  return cmd;
}

std::expected<TerminateOptions, std::string> read_terminate(Matches& matches) {
  Reader r(matches);
  return r.finish(TerminateOptions{.sandbox_ids = r.list("sandbox_ids")});
}

Outcome run_terminate(CliContext& context, const TerminateOptions& options, const Io& io) {
  // The client is only tested and then dropped, so that a failure to make one is reported before
  // any sandbox is touched.
  if (auto client = api_client(context); !client) return std::unexpected(std::move(client.error()));
  for (const auto& id : options.sandbox_ids) {
    auto request = sandbox_request(context, "DELETE", id);
    if (!request) return std::unexpected(std::move(request.error()));
    auto response = request->send(fmt::format("failed to terminate sandbox {}", id));
    if (!response) return std::unexpected(std::move(response.error()));
    // A terminal gets a sentence through `note`; otherwise the bare ID is printed on its own line.
    // A failed print ends the run even though this sandbox's request has already succeeded.
    if (io.stdout_terminal) {
      io.note(fmt::format("Terminated sandbox {}\n", id));
    } else if (auto printed = io.print(fmt::format("{}\n", id)); !printed) {
      return printed;
    }
  }
  return {};
}

}  // namespace qm::cli::sbx
