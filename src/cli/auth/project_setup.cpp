/*
 * Settles which organization and project a directory belongs to and records them in its settings
 * file. configure_project first looks for IDs already configured, then for a token, and only then
 * asks the server. It calls choose_from_list twice, organizations first, because the URL of the
 * project list contains the chosen organization. Nothing is written until both are known, so a
 * set-up broken off halfway leaves the file as it was. Where a note has already told the user the
 * reason, the error returned is a plain cancellation.
 */
#include "cli/auth/project_setup.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "cli/auth/context.hpp"
#include "cli/credentials.hpp"
#include "cli/settings.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "support/json/json_reply.hpp"
#include "support/term/prompt.hpp"
#include "support/text/text.hpp"
#include "support/toml.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

// The texts that differ between the organization and the project step.
struct ListTexts {
  // Takes one argument, the HTTP status text. This text and `found` are formatted through
  // fmt::runtime, so a wrong placeholder is not caught by the compiler but throws when the message
  // is needed.
  std::string_view fetch_failed;
  std::string_view none_found;
  // Takes the name, then the ID.
  std::string_view found;
  std::string_view several_found;
  std::string_view prompt;
};

// The initializers follow the order of the fields. As the fields share one type, two swapped texts
// would still compile.
constexpr ListTexts kOrganizationTexts{
    "could not fetch organizations (HTTP {}). run 'qm login' to re-authenticate.\n",
    "no organizations found. create one at your QuillMarsh dashboard first.\n",
    "found organization: {} ({})\n",
    "multiple organizations found:\n",
    "Select an organization",
};

constexpr ListTexts kProjectTexts{
    "could not fetch projects (HTTP {}). run 'qm login' to re-authenticate.\n",
    "no projects found in this organization. create one at your QuillMarsh dashboard first.\n",
    "found project: {} ({})\n",
    "multiple projects found:\n",
    "Select a project",
};

// Fetches one list and settles on one element of it: the only one, or the user's choice.
std::expected<std::string, CliError> choose_from_list(const support::HttpClient& client,
                                                      const std::string& url,
                                                      const std::string& token,
                                                      const ListTexts& texts, const Io& io,
                                                      support::PromptTerminal prompt) {
  support::Request request("GET", url);
  // The plain client has no default headers, so each request must bring the token itself.
  request.headers.set("Authorization", fmt::format("Bearer {}", token));
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(CliError::auth(response.error().text()));
  // Stricter than the login's check: another 2xx status is refused too, since only a 200 is
  // expected to carry the list.
  if (response->status() != 200) {
    io.note(
        fmt::format(fmt::runtime(texts.fetch_failed), sdk::http_status_text(response->status())));
    return std::unexpected(CliError::cancelled());
  }
  auto value = support::read_json_reply(*response);
  if (!value) return std::unexpected(CliError::auth(value.error().text()));
  // The order of the tests matters: indexing an array or a string by key throws, and indexing an
  // object by a missing key would insert a null into it.
  if (!value->is_object() || !value->contains("items") || !(*value)["items"].is_array()) {
    return std::unexpected(CliError::auth("unexpected response from server"));
  }
  const auto& items = (*value)["items"];
  if (items.empty()) {
    io.note(texts.none_found);
    return std::unexpected(CliError::cancelled());
  }
  auto id_of = [](const nlohmann::json& item) { return support::string_member(item, "id"); };
  // Names and IDs are the server's: shown escaped on a terminal, each one field of its line.
  // The choice list is drawn only on one.
  const bool terminal = io.stderr_terminal;
  auto shown = [terminal](std::string_view text) {
    return support::for_terminal(support::field_for_terminal(text, terminal), terminal);
  };
  auto name_of = [&](const nlohmann::json& item) {
    return shown(support::string_member(item, "name").value_or("unknown"));
  };
  auto shown_id = [&](const nlohmann::json& item, std::string_view absent) {
    return shown(id_of(item).value_or(std::string(absent)));
  };
  // A single entry is taken without a prompt, so this path also works where no choice can be
  // drawn.
  if (items.size() == 1) {
    std::string id = id_of(items[0]).value_or("");
    io.note(fmt::format(fmt::runtime(texts.found), name_of(items[0]), shown_id(items[0], "")));
    return id;
  }

  std::string listing(texts.several_found);
  std::vector<std::string> labels;
  // Listing and labels are filled in the order of the items, which is what lets the chosen index
  // be used on the items directly. Only the printed number starts at 1: item 0 named "Acme" with
  // ID "o1" is listed as "1. Acme (ID: o1)" and labelled "Acme (o1)".
  for (std::size_t i = 0; i < items.size(); ++i) {
    listing +=
        fmt::format("  {}. {} (ID: {})\n", i + 1, name_of(items[i]), shown_id(items[i], "unknown"));
    labels.push_back(support::escape_controls(support::escape_field(
        fmt::format("{} ({})", support::string_member(items[i], "name").value_or("unknown"),
                    id_of(items[i]).value_or("")))));
  }
  io.note(listing);
  auto chosen = support::select(texts.prompt, labels, std::nullopt, prompt);
  if (!chosen) return std::unexpected(CliError::cancelled());
  const auto& item = items[*chosen];
  io.note(fmt::format("selected: {}\n", name_of(item)));
  return id_of(item).value_or("");
}

}  // namespace

// The pair holds the organization first and the project second. Both are strings, so callers that
// mix them up get no help from the compiler.
std::expected<std::pair<std::string, std::string>, CliError> configure_project(
    const CliContext& ctx, const fs::path& root, const Io& io, support::PromptTerminal prompt) {
  const bool terminal = io.stderr_terminal;
  {
    // This lookup is not given the root, so it may find settings other than those under it; the
    // root's own file is read separately below. value_exact yields nothing for a value of another
    // type, so `organization = 5` counts as missing.
    const support::TomlTable existing = load_project_config();
    auto organization = existing["organization"].value_exact<std::string>();
    auto project = existing["project"].value_exact<std::string>();
    if (organization && project) {
      io.note("local configuration already exists in .quillmarsh/config.toml\n");
      return std::pair{std::move(*organization), std::move(*project)};
    }
  }
  // A link that would take the save out of the project is refused before anything is asked or
  // read through it.
  if (auto refusal = project_config_refusal(root)) {
    io.note(support::for_terminal(*refusal + "\n", terminal));
    return std::unexpected(CliError::cancelled());
  }
  // The file the set-up would change: one that is complete stays as it is, and one that could
  // not be read or is not TOML is never replaced by a file that lost what it held.
  {
    auto existing = read_project_config_at(root);
    if (!existing) {
      io.note(support::for_terminal(existing.error() + "\n", terminal));
      return std::unexpected(CliError::cancelled());
    }
    // An empty inner value means there are no settings to respect, and the set-up goes on. A table
    // with just one of the two IDs goes on as well, and both are then asked for again.
    if (*existing) {
      auto organization = (**existing)["organization"].value_exact<std::string>();
      auto project = (**existing)["project"].value_exact<std::string>();
      if (organization && project) {
        io.note(support::for_terminal(fmt::format("local configuration already exists in {}\n",
                                                  (root / ".quillmarsh" / "config.toml").string()),
                                      terminal));
        return std::pair{std::move(*organization), std::move(*project)};
      }
    }
  }

  // The context's token wins over the stored one, which is looked up by API URL so that a token
  // saved for another server is not sent to this one. An API key in the context plays no part
  // here.
  std::optional<std::string> token = ctx.personal_access_token;
  if (!token) {
    if (auto entry = load_credentials(ctx.api_url, ctx.env)) token = std::move(entry->token);
  }
  if (!token) {
    io.note("no valid credentials found. please run 'qm login' first.\n");
    return std::unexpected(CliError::cancelled());
  }

  io.note("initializing QuillMarsh configuration...\n\n");
  auto client = build_plain_client(ctx);
  if (!client) return std::unexpected(CliError(std::move(client.error())));

  auto organization =
      choose_from_list(*client, fmt::format("{}/platform/v1/organizations", ctx.api_url), *token,
                       kOrganizationTexts, io, prompt);
  if (!organization) return std::unexpected(std::move(organization.error()));
  // The id becomes one path segment of the next request.
  auto organization_path = sdk::organization_path(*organization);
  if (!organization_path) {
    return std::unexpected(
        CliError::auth(fmt::format("unusable organization ID '{}' from server", *organization)));
  }
  io.note("\n");

  // The organization path already begins at the server's root, so the API URL, the path and
  // "/projects" are simply joined.
  auto project =
      choose_from_list(*client, fmt::format("{}{}/projects", ctx.api_url, *organization_path),
                       *token, kProjectTexts, io, prompt);
  if (!project) return std::unexpected(std::move(project.error()));
  io.note("\n");

  support::TomlTable settings;
  // The IDs are copied into the table, not moved, because they are still needed for the return
  // value.
  settings.insert("organization", *organization);
  settings.insert("project", *project);
  // A failed save fails the whole set-up: the choices are not returned, so the caller cannot go on
  // as if they had been recorded.
  if (auto saved = save_project_config(settings, root); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  io.note(fmt::format(
      "configuration saved to {}\n\nYou can now use QuillMarsh commands in this project without "
      "specifying --organization and --project flags.\n",
      (root / ".quillmarsh" / "config.toml").string()));
  return std::pair{std::move(*organization), std::move(*project)};
}

}  // namespace qm::cli
