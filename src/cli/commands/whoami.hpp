#pragma once

// `qm whoami`: the endpoints of the run and the credentials it would use, each with its
// organization and project, as text or JSON.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/auth/project_names.hpp"
#include "cli/command.hpp"
#include "cli/value_parsers.hpp"

namespace qm::cli {

struct WhoamiOptions {
  OutputFormat output = OutputFormat::Text;
  bool operator==(const WhoamiOptions&) const = default;
};

Command whoami_command();
[[nodiscard]] std::expected<WhoamiOptions, std::string> read_whoami(Matches& matches);
[[nodiscard]] Outcome run_whoami(CliContext& context, const WhoamiOptions& options, const Io& io);

// "{name} ({id})" with the trimmed name, or the id alone when the name is missing or blank.
std::string name_with_id(std::string_view id, const std::optional<std::string>& name);

// A credential as shown: "****" alone up to 20 bytes; beyond that its first
// min(20, length / 4) bytes, cut back to a character boundary, and "****".
std::string mask_credential(std::string_view credential);

// Everything the report shows, gathered before the first line is written.
struct WhoamiReport {
  std::string api_url;
  std::string cloud_url;
  std::optional<std::string> api_key;
  std::optional<ApiKeyScope> scope;
  std::optional<ProjectNames> api_key_names;
  std::optional<std::string> personal_access_token;
  std::optional<std::string> organization;  // the token's, as the context had them
  std::optional<std::string> project;
  std::optional<ProjectNames> token_names;
};

std::string render_whoami_text(const WhoamiReport& report);
// Pretty JSON with a final line break; text that is not UTF-8 is replaced, as in every printer.
std::string render_whoami_json(const WhoamiReport& report);

}  // namespace qm::cli
