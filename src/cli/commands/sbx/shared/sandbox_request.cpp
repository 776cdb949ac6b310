/*
 * Prepares and sends one control-plane request about a single sandbox. sandbox_request settles the
 * client, the path and the URL in turn and returns the first failure. A body has to be set with
 * json_body before send, because send moves the request out.
 */
#include "cli/commands/sbx/shared/sandbox_request.hpp"

#include "cli/commands/sbx/shared/sandbox.hpp"

namespace qm::cli::sbx {

void SandboxRequest::json_body(std::string text) {
  request.header("Content-Type", "application/json");
  request.request.body = std::move(text);
}

std::expected<support::Response, CliError> SandboxRequest::send(std::string_view failure_text) {
  return send_checked(client, std::move(request), failure_text);
}

std::expected<SandboxRequest, CliError> sandbox_request(const CliContext& context,
                                                        std::string method,
                                                        std::string_view identifier,
                                                        std::string_view action) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // An identifier that can't stand as one path segment fails here, so the URL below is built only
  // from its encoded form.
  auto path = sandbox_path(identifier, action);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  if (!url) return std::unexpected(std::move(url.error()));
  return SandboxRequest{std::move(*client), PendingRequest(std::move(method), std::move(*url))};
}

}  // namespace qm::cli::sbx
