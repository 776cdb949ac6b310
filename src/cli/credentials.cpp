/*
 * Keeps one login per API URL in a TOML file, as a table with a token and an optional organization
 * and project. Loading tries several spellings of the URL in a fixed order and treats a failure on
 * the way as no login. Saving goes through begin_credentials_update, changes the table in memory
 * and commits on the same update object, replacing the spellings that normalise to the same URL.
 * check_credentials_saveable walks the same opening steps without committing.
 */
#include "cli/credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "cli/config_files.hpp"
#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/file_lock.hpp"
#include "support/term/terminal.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

// A value of another type, such as token = 5, counts as absent.
std::optional<std::string> string_member(const toml::table& t, std::string_view key) {
  if (const toml::node* n = t.get(key)) {
    if (auto s = n->as_string()) return std::string(s->get());
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, CliError> credentials_path(const support::EnvLookup& env) {
  auto dir = config_dir(env);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "credentials.toml";
}

namespace {

struct CredentialsUpdate {
  fs::path path;
  support::SavedFileUpdate file;
};

// The credentials file locked and read for a change, its folder made first.
std::expected<CredentialsUpdate, CliError> begin_credentials_update(const support::EnvLookup& env) {
  auto path = credentials_path(env);
  if (!path) return std::unexpected(std::move(path.error()));
  // On a first login the folder does not exist yet, so it must be made before the update begins.
  if (auto made = make_config_folder(path->parent_path()); !made)
    return std::unexpected(std::move(made.error()));
  auto file = support::SavedFileUpdate::begin(
      *path, support::SaveRules{.limit = kSettingsFileLimit, .on_wait = say_save_waits});
  if (!file) return std::unexpected(save_failed(file.error()));
  return CredentialsUpdate{std::move(*path), std::move(*file)};
}

}  // namespace

// Takes the result of a table lookup directly, so null means a missing key. Without a string token
// there is no entry and the caller goes on to its next candidate; a badly typed organization or
// project is just left out.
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
  // The order decides which spelling wins when several match: a key without a trailing slash sorts
  // before the same key with one.
  std::sort(keys.begin(), keys.end());  // byte-wise: char_traits<char> compares unsigned
  return keys;
}

std::optional<CredentialsEntry> load_credentials(std::string_view api_url,
                                                 const support::EnvLookup& env) {
  auto path = credentials_path(env);
  if (!path) return std::nullopt;
  auto text = read_config_text(*path);
  if (!text) return std::nullopt;
  auto table = parse_toml_table(*text);
  if (!table) return std::nullopt;

  std::string_view trimmed = support::trim_unicode_space(api_url);
  std::string normalized = normalize_api_url(api_url);
  // The spelling as given wins over the canonical one, and both win over other equivalent
  // spellings. An entry without a usable token does not end the search.
  if (auto e = credentials_entry_from_table(table->get(trimmed))) return e;
  if (auto e = credentials_entry_from_table(table->get(normalized))) return e;
  for (const auto& key : matching_credential_keys(*table, normalized)) {
    if (auto e = credentials_entry_from_table(table->get(key))) return e;
  }
  // A token at the top level of the file is tied to no URL, so it serves as the last resort and
  // carries no organization or project.
  if (auto token = string_member(*table, "token")) {
    return CredentialsEntry{std::move(*token), std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

std::expected<void, CliError> save_credentials(std::string_view api_url, std::string_view token,
                                               std::optional<std::string> organization,
                                               std::optional<std::string> project,
                                               const support::EnvLookup& env) {
  // Through standard error's one queue, after what waits there.
  std::ostringstream warnings;
  auto saved =
      save_credentials(api_url, token, std::move(organization), std::move(project), env, warnings);
  // Written on failure too: the backup may already have been made when a later step fails, and the
  // user needs to learn its name.
  support::stderr_write(warnings.str());
  return saved;
}

std::expected<void, CliError> save_credentials(std::string_view api_url, std::string_view token,
                                               std::optional<std::string> organization,
                                               std::optional<std::string> project,
                                               const support::EnvLookup& env,
                                               std::ostream& warnings) {
  // The same update spans reading and committing. Reading the table outside it would let two runs
  // that save different URLs each write back a file without the other's entry.
  auto update = begin_credentials_update(env);
  if (!update) return std::unexpected(std::move(update.error()));
  const fs::path& path = update->path;
  const fs::path dir = path.parent_path();
  support::TomlTable table;
  if (const auto& text = update->file.contents()) {
    auto parsed = support::is_valid_utf8(*text) ? parse_toml_table(*text) : std::nullopt;
    if (parsed) {
      table = std::move(*parsed);
    } else {
      // The old file is replaced, but the tokens it may still hold are kept aside first,
      // under a name no earlier backup holds.
      fs::path backup = dir / "credentials.toml.bak";
      // symlink_status does not follow links, so a link that leads nowhere also counts as a taken
      // name. With .bak and .bak.1 present, the loop settles on .bak.2.
      for (int n = 1; fs::exists(fs::symlink_status(backup)); ++n) {
        backup = dir / fmt::format("credentials.toml.bak.{}", n);
      }
      // A failed backup ends the save while the old file is still in place. Mode 0600 keeps the
      // copied tokens readable by their owner alone.
      if (auto r = support::write_file_atomic(backup, *text, 0600); !r) {
        return std::unexpected(
            save_failed(support::SaveError{"write", backup, std::move(r.error()), {}}));
      }
      warnings << fmt::format(
                      "Warning: {} could not be parsed; its old contents were saved to {}\n",
                      path.string(), backup.string())
               << std::flush;
    }
  }

  std::string normalized = normalize_api_url(api_url);
  // Other spellings must go as well: load_credentials tries the spelling as given first, so one
  // left behind could return the old token. The keys are copies, which makes erasing during the
  // loop valid.
  for (const auto& key : matching_credential_keys(table, normalized)) table.erase(key);

  toml::table entry;
  entry.insert("token", std::string(token));
  // The old entry is already gone, so an absent organization or project clears the earlier value
  // instead of keeping it.
  if (organization) entry.insert("organization", std::move(*organization));
  if (project) entry.insert("project", std::move(*project));
  table.insert_or_assign(normalized, std::move(entry));

  // The text is complete before the commit, so a table that cannot be serialised leaves the stored
  // file unchanged.
  auto text = support::to_toml_string(table);
  if (!text) return std::unexpected(CliError::toml_ser(text.error()));
  if (auto saved = update->file.commit(*text); !saved)
    return std::unexpected(save_failed(saved.error()));
  return {};
}

// Nothing is committed, but the call is not free of effects: it creates the folder when missing
// and may wait for another save.
std::expected<void, CliError> check_credentials_saveable(const support::EnvLookup& env) {
  auto update = begin_credentials_update(env);
  if (!update) return std::unexpected(std::move(update.error()));
  // The new file is about as large as the old one with one more entry.
  const std::size_t room = update->file.contents().value_or(std::string()).size() + 4096;
  if (auto fits = update->file.check_room(room); !fits)
    return std::unexpected(save_failed(fits.error()));
  return {};
}

}  // namespace qm::cli
