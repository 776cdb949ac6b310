#include "cli/commands/sbx/terminate.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/sandbox.hpp"
#include "cli/commands/sbx/wait.hpp"

namespace qm::cli {

std::expected<void, CliError> run_sbx_terminate(const CliContext& context,
                                                const std::vector<std::string>& sandbox_ids) {
  auto client = build_api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  const bool terminal = terminal_output();
  for (const auto& id : sandbox_ids) {
    auto path = sandbox_path(id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto response = client->send(support::Request("DELETE", sandbox_control_url(context, *path)));
    if (!response) return std::unexpected(CliError(std::move(response.error())));
    if (response->status() < 200 || response->status() > 299) {
      return std::unexpected(refused(fmt::format("failed to terminate sandbox {}", id), *response));
    }
    if (terminal) {
      print_stderr(fmt::format("Terminated sandbox {}\n", id));
    } else if (auto printed = print_stdout(fmt::format("{}\n", id)); !printed) {
      return printed;
    }
  }
  return {};
}

}  // namespace qm::cli
