#include "cli/commands/sbx/suspend.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/sandbox.hpp"
#include "cli/commands/sbx/wait.hpp"

namespace qm::cli {

std::expected<void, CliError> run_state_change(const CliContext& context,
                                               std::string_view sandbox_id, bool wait,
                                               const StateChange& change) {
  auto client = build_api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(sandbox_id, change.action);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto url = sandbox_control_url(context, *path);

  const bool terminal = terminal_output();
  if (terminal) print_stderr(fmt::format(fmt::runtime(change.progress), sandbox_id));
  auto response = client->send(support::Request("POST", url));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(refused(change.failure, *response));
  }
  if (wait) {
    auto waited = wait_for_sandbox_status(context, sandbox_id, change.wanted_status, change.limit,
                                          change.spinner_message);
    if (!waited) return waited;
  }
  if (terminal) {
    print_stderr(fmt::format(fmt::runtime(change.done), sandbox_id));
    return {};
  }
  return print_stdout(fmt::format("{}\n", sandbox_id));
}

std::expected<void, CliError> run_sbx_suspend(const CliContext& context,
                                              std::string_view sandbox_id, bool wait) {
  static constexpr StateChange kSuspend{
      "suspend",
      "Suspending sandbox {}...\n",
      "suspended",
      "Waiting for sandbox to suspend",
      std::chrono::seconds(120),
      "Sandbox {} suspended.\n",
      "failed to suspend sandbox",
  };
  return run_state_change(context, sandbox_id, wait, kSuspend);
}

}  // namespace qm::cli
