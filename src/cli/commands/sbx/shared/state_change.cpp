/*
 * Posts an action on one sandbox, waits for the wanted status if asked, and reports in one of two
 * forms. On a terminal the progress and done texts go out as notes; otherwise the identifier alone
 * is printed, as it was given. A failed request or wait returns before the final report.
 */
#include "cli/commands/sbx/shared/state_change.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/sandbox_request.hpp"
#include "cli/commands/sbx/shared/wait.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command state_change_command(std::string name, std::string about, std::string group,
                             std::string no_wait_help) {
  return leaf(std::move(name), std::move(about), std::move(group),
              {sandbox_id(), flag("no_wait", "no-wait", 'n', std::move(no_wait_help))});
}

Outcome run_state_change(CliContext& context, const Io& io, std::string_view sandbox_id, bool wait,
                         const StateChange& change) {
  auto request = sandbox_request(context, "POST", sandbox_id, change.action);
  if (!request) return std::unexpected(std::move(request.error()));

  // The text comes from the StateChange record, so fmt checks it only at run time: progress and
  // done may each refer to one argument, and a second "{}" would throw.
  if (io.stdout_terminal) io.note(fmt::format(fmt::runtime(change.progress), sandbox_id));
  auto response = request->send(change.failure);
  if (!response) return std::unexpected(std::move(response.error()));
  if (wait) {
    auto waited = wait_for_sandbox_status(context, io, sandbox_id, change.wanted_status,
                                          change.limit, change.spinner_message);
    if (!waited) return waited;
  }
  if (io.stdout_terminal) {
    io.note(fmt::format(fmt::runtime(change.done), sandbox_id));
    return {};
  }
  return io.print(fmt::format("{}\n", sandbox_id));
}

}  // namespace qm::cli::sbx
