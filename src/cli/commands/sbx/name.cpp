#include "cli/commands/sbx/name.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/commands/sbx/sandbox.hpp"
#include "cli/commands/sbx/wait.hpp"

namespace qm::cli {

std::string renamed_message(std::string_view sandbox_id, std::string_view new_name) {
  return fmt::format(
      "Sandbox {0} is now named {1}.\n"
      "\n"
      "Since your sandbox has a name, you can access it with commands like:\n"
      "  qm sbx ssh {1}\n"
      "  qm sbx exec {1} -- bash -c \"echo Hello, World!\"\n"
      "  qm sbx cp ./myfile.py {1}:/tmp/myfile.py\n"
      "  qm sbx suspend {1}\n"
      "\n",
      sandbox_id, new_name);
}

std::expected<void, CliError> run_sbx_name(const CliContext& context, std::string_view sandbox_id,
                                           std::string_view new_name) {
  auto client = build_api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(sandbox_id);
  if (!path) return std::unexpected(std::move(path.error()));
  support::Request request("PATCH", sandbox_control_url(context, *path));
  request.headers.set("Content-Type", "application/json");
  request.body = json_text(nlohmann::json{{"name", new_name}});
  auto response = client->send(std::move(request));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(refused("failed to update sandbox name", *response));
  }
  if (terminal_output()) {
    print_stderr(renamed_message(sandbox_id, new_name));
    return {};
  }
  return print_stdout(fmt::format("{}\n", new_name));
}

}  // namespace qm::cli
