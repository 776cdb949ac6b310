#include "cli/credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/config_files.hpp"
#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> string_member(const toml::table& t, std::string_view key) {
  if (const toml::node* n = t.get(key)) {
    if (auto s = n->as_string()) return std::string(s->get());
  }
  return std::nullopt;
}

}  // namespace

fs::path credentials_path(const support::EnvLookup& env) {
  return config_dir(env) / "credentials.toml";
}

std::optional<CredentialsEntry> credentials_entry_from_table(const toml::node* value) {
  if (!value) return std::nullopt;
  const toml::table* t = value->as_table();
  if (!t) return std::nullopt;
  auto token = string_member(*t, "token");
  if (!token) return std::nullopt;
  return CredentialsEntry{std::move(*token), string_member(*t, "organization"),
                          string_member(*t, "project")};
}

std::vector<std::string> matching_credential_keys(const support::TomlTable& table,
                                                  std::string_view normalized_url) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) {
    if (normalize_api_url(key.str()) == normalized_url) keys.emplace_back(key.str());
  }
  std::sort(keys.begin(), keys.end());  // byte-wise: char_traits<char> compares unsigned
  return keys;
}

std::optional<CredentialsEntry> load_credentials(std::string_view api_url,
                                                 const support::EnvLookup& env) {
  fs::path path = credentials_path(env);
  auto text = read_config_text(path);
  if (!text) return std::nullopt;
  auto table = parse_toml_table(*text);
  if (!table) return std::nullopt;

  std::string_view trimmed = support::trim_unicode_space(api_url);
  std::string normalized = normalize_api_url(api_url);
  if (auto e = credentials_entry_from_table(table->get(trimmed))) return e;
  if (auto e = credentials_entry_from_table(table->get(normalized))) return e;
  for (const auto& key : matching_credential_keys(*table, normalized)) {
    if (auto e = credentials_entry_from_table(table->get(key))) return e;
  }
  if (auto token = string_member(*table, "token")) {
    return CredentialsEntry{std::move(*token), std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

std::expected<void, CliError> save_credentials(std::string_view api_url, std::string_view token,
                                               std::optional<std::string> organization,
                                               std::optional<std::string> project,
                                               const support::EnvLookup& env) {
  return save_credentials(api_url, token, std::move(organization), std::move(project), env,
                          std::cerr);
}

std::expected<void, CliError> save_credentials(std::string_view api_url, std::string_view token,
                                               std::optional<std::string> organization,
                                               std::optional<std::string> project,
                                               const support::EnvLookup& env,
                                               std::ostream& warnings) {
  fs::path dir = config_dir(env);
  if (auto r = support::create_dir_all(dir); !r) return std::unexpected(CliError(r.error()));

  fs::path path = credentials_path(env);
  support::TomlTable table;
  if (support::path_exists(path)) {
    auto text = support::read_file(path, kSettingsFileLimit);
    if (!text) return std::unexpected(CliError(text.error()));
    auto parsed = support::is_valid_utf8(*text) ? parse_toml_table(*text) : std::nullopt;
    if (parsed) {
      table = std::move(*parsed);
    } else {
      // The old file is replaced, but the tokens it may still hold are kept aside first,
      // under a name no earlier backup holds.
      fs::path backup = dir / "credentials.toml.bak";
      for (int n = 1; fs::exists(fs::symlink_status(backup)); ++n) {
        backup = dir / fmt::format("credentials.toml.bak.{}", n);
      }
      if (auto r = support::write_file_atomic(backup, *text, 0600); !r) {
        return std::unexpected(CliError(r.error()));
      }
      warnings << fmt::format(
                      "Warning: {} could not be parsed; its old contents were saved to {}\n",
                      path.string(), backup.string())
               << std::flush;
    }
  }

  std::string normalized = normalize_api_url(api_url);
  for (const auto& key : matching_credential_keys(table, normalized)) table.erase(key);

  toml::table entry;
  entry.insert("token", std::string(token));
  if (organization) entry.insert("organization", std::move(*organization));
  if (project) entry.insert("project", std::move(*project));
  table.insert_or_assign(normalized, std::move(entry));

  auto text = support::to_toml_string(table);
  if (!text) return std::unexpected(CliError::toml_ser(text.error()));
  if (auto r = support::write_file_atomic(path, *text, 0600); !r) {
    return std::unexpected(CliError(r.error()));
  }
  return {};
}

}  // namespace qm::cli
