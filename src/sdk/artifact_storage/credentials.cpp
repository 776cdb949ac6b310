/*
 * Requests a Git credential from the platform API with one POST and decodes the JSON reply.
 */
#include "sdk/artifact_storage/credentials.hpp"

#include <nlohmann/json.hpp>

namespace qm::sdk {

std::expected<GitCredential, SdkError> mint_git_credential(const ArtifactStorageClient& client,
                                                           std::optional<std::string_view> repo) {
  // Made an object explicitly, because a default-constructed JSON value is null and would not be
  // sent as {}.
  auto body = nlohmann::ordered_json::object();
  if (repo) body["repo"] = std::string(*repo);
  auto builder = new_request(client.api_client, "POST", "/artifact-storage/v1/token");
  builder.json(body);
  auto request = std::move(builder).build();
  // Failure to build the request becomes a middleware error; errors from `send_json` pass through
  // unchanged.
  if (!request) return std::unexpected(SdkError::middleware(std::move(request.error())));
  auto decoded = send_json<GitCredential>(client.api_client, std::move(*request));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->value);
}

}  // namespace qm::sdk
