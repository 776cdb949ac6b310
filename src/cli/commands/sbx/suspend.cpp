#include "cli/commands/sbx/suspend.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_request.hpp"
#include "cli/commands/sbx/shared/wait.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"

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

Command suspend_command() {
  return state_change_command("suspend", "Suspend a running sandbox", "Suspend",
                              "Return immediately after sending the suspend request instead of "
                              "waiting for the sandbox to be suspended");
}

std::expected<SuspendOptions, std::string> read_suspend(Matches& matches) {
  Reader r(matches);
  SuspendOptions v{.sandbox_id = r.required("sandbox_id"), .no_wait = r.flag("no_wait")};
  return r.finish(std::move(v));
}

Outcome run_suspend(CliContext& context, const SuspendOptions& options, const Io& io) {
  static constexpr StateChange kSuspend{
      "suspend",
      "Suspending sandbox {}...\n",
      "suspended",
      "Waiting for sandbox to suspend",
      std::chrono::seconds(120),
      "Sandbox {} suspended.\n",
      "failed to suspend sandbox",
  };
  return run_state_change(context, io, options.sandbox_id, !options.no_wait, kSuspend);
}

}  // namespace qm::cli::sbx
