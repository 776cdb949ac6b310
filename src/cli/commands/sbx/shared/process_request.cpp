/*
 * Sends one request to a sandbox's process endpoint through the sandbox proxy and hands the reply
 * back as JSON. Resolving, client, send, body and parse follow in that order and the first failure
 * is returned at once, so no process request goes out for an identifier that doesn't resolve. The
 * suffix is joined to the path by plain concatenation, which is why process_suffix puts the slash
 * in front itself.
 */
#include "cli/commands/sbx/shared/process_request.hpp"

#include "cli/commands/sbx/shared/path_segment.hpp"
#include "cli/http_client.hpp"
#include "support/json/json.hpp"

namespace qm::cli::sbx {

std::expected<std::string, CliError> process_suffix(std::string_view process) {
  auto segment = path_segment(process, "process");
  if (!segment) return std::unexpected(std::move(segment.error()));
  return "/" + *segment;
}

std::expected<nlohmann::json, CliError> send_process_request(const CliContext& context,
                                                             std::string_view sandbox_id,
                                                             std::string method,
                                                             std::string_view suffix) {
  auto sandbox = resolve_sandbox(context, sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto request = sdk::sandbox_proxy_request(*sandbox, std::move(method),
                                            "/api/v1/processes" + std::string(suffix));
  auto response = send_to_sandbox(*client, std::move(request), *sandbox, "process request failed");
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = response->bytes();
  if (!body) return std::unexpected(CliError(std::move(body.error())));
  // An empty text is not a JSON value, so it is mapped to null before the parser sees it.
  if (body->empty()) return nlohmann::json(nullptr);
  support::JsonParseOptions options;
  // A reply object that repeats a key is accepted instead of failing the command.
  options.allow_duplicate_keys = true;
  auto value = support::parse_json(*body, options);
  if (!value) return std::unexpected(CliError(std::move(value.error())));
  return std::move(*value);
}

}  // namespace qm::cli::sbx
