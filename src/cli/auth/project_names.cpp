#include "cli/auth/project_names.hpp"

#include "cli/http_client.hpp"
#include "sdk/client.hpp"
#include "support/json/json_reply.hpp"

namespace qm::cli {

std::optional<ProjectNames> fetch_project_names(const CliContext& ctx,
                                                const std::optional<std::string>& organization,
                                                const std::optional<std::string>& project) {
  if (!organization || !project) return std::nullopt;
  // Dot segments would lead the request elsewhere.
  auto path = sdk::project_path(*organization, *project);
  if (!path) return std::nullopt;
  // The run's one client, so that the names ride the connection the key check opened.
  auto client = api_client(ctx);
  if (!client) return std::nullopt;
  auto response = client->send(support::Request("GET", ctx.api_url + *path));
  if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
  auto value = support::read_json_reply(*response);
  if (!value) return std::nullopt;
  return ProjectNames{support::string_member(*value, "organizationName"),
                      support::string_member(*value, "name")};
}

}  // namespace qm::cli
