#include "cli/settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/credentials.hpp"
#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/file_lock.hpp"
#include "support/fs/read_file.hpp"
#include "support/net/url.hpp"
#include "support/term/terminal.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

// The URL up to and including the dot before its top-level domain.
std::string hosted_prefix(std::string_view url) {
  auto dot = url.rfind('.');
  return std::string(url.substr(0, dot == std::string_view::npos ? 0 : dot + 1));
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The table a change of the project settings file starts from: empty for a new file; why not,
// when the file holds what a table read from it would lose.
std::expected<support::TomlTable, std::string> table_to_update(
    const std::optional<std::string>& text) {
  if (!text) return support::TomlTable{};
  if (!support::is_valid_utf8(*text)) return std::unexpected(std::string("it is not UTF-8"));
  auto parsed = support::parse_toml(*text);
  if (!parsed)
    return std::unexpected(fmt::format("it is not valid TOML ({})", parsed.error().text()));
  return std::move(*parsed);
}

std::string not_saved(const fs::path& file, std::string_view why) {
  return fmt::format("{} was left as it is: {}; fix or move it, then run 'qm init' again",
                     file.string(), why);
}

template <typename... Tables>
std::optional<std::string> first_string(std::string_view key, const Tables&... tables) {
  std::optional<std::string> found;
  ((found = found ? found : lookup_config_string(tables, key)), ...);
  return found;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  return support::trim_unicode_space(s);
}

std::optional<fs::path> global_config_path(const support::EnvLookup& env) {
  auto dir = config_dir(env);
  if (!dir) return std::nullopt;
  return *dir / ".quillmarsh_config";
}

std::optional<std::string> lookup_config_string(const support::TomlTable& table,
                                                std::string_view dotted_key) {
  return support::toml_string_at(table, dotted_key);
}

support::TomlTable read_settings_file(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return {};
  auto table = parse_toml_table(*text);
  return table ? std::move(*table) : support::TomlTable{};
}

support::TomlTable load_project_config_from(const fs::path& start) {
  for (fs::path dir = start;;) {
    ConfigText found = read_config_file(dir / ".quillmarsh", "config.toml", false);
    if (found.present) {
      if (!found.text) return {};
      auto table = parse_toml_table(*found.text);
      return table ? std::move(*table) : support::TomlTable{};
    }
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return {};
    dir = parent;
  }
}

std::expected<std::optional<support::TomlTable>, std::string> read_project_config_at(
    const fs::path& root) {
  const fs::path file = root / ".quillmarsh" / "config.toml";
  ConfigFile found = open_config_file(root / ".quillmarsh", "config.toml", true);
  if (!found.present) return std::nullopt;
  if (!found.bytes) return std::unexpected(not_saved(file, found.why));
  auto table = table_to_update(found.bytes);
  if (!table) return std::unexpected(not_saved(file, table.error()));
  return std::move(*table);
}

support::TomlTable load_project_config() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return load_project_config_from(cwd);
}

std::string derive_cloud_url(std::string_view normalized_api_url) {
  std::string api_prefix = hosted_prefix(kDefaultApiUrl);
  std::string console_prefix = hosted_prefix(kDefaultCloudUrl);
  if (api_prefix.empty() || !normalized_api_url.starts_with(api_prefix)) {
    return std::string(kDefaultCloudUrl);
  }
  std::string out;
  std::string_view rest = normalized_api_url;
  while (true) {
    auto pos = rest.find(api_prefix);
    if (pos == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, pos);
    out += console_prefix;
    rest.remove_prefix(pos + api_prefix.size());
  }
}

ResolvedConfig resolve_config(
    std::optional<std::string> api_url, std::optional<std::string> cloud_url,
    std::optional<std::string> api_key, std::optional<std::string> personal_access_token,
    std::optional<std::string> namespace_, std::optional<std::string> organization,
    std::optional<std::string> project, bool debug, const support::EnvLookup& env) {
  support::TomlTable project_table = load_project_config();
  const auto global_path = global_config_path(env);
  support::TomlTable global_table =
      global_path ? read_settings_file(*global_path) : support::TomlTable{};

  ResolvedConfig out;
  if (!api_url) api_url = first_string("quillmarsh.api_url", project_table, global_table);
  out.api_url = normalize_api_url(api_url ? *api_url : std::string(kDefaultApiUrl));

  if (!cloud_url) cloud_url = first_string("quillmarsh.cloud_url", project_table, global_table);
  out.cloud_url = cloud_url ? std::move(*cloud_url) : derive_cloud_url(out.api_url);

  // Read on every run, whether or not its values are used.
  std::optional<CredentialsEntry> entry = load_credentials(out.api_url, env);

  out.api_key =
      api_key ? std::move(api_key) : first_string("quillmarsh.apikey", project_table, global_table);

  bool token_from_option = personal_access_token.has_value();
  out.personal_access_token = token_from_option ? std::move(personal_access_token)
                              : entry           ? std::optional<std::string>(entry->token)
                                                : std::nullopt;

  if (!namespace_) namespace_ = first_string("dovecrag.namespace", project_table, global_table);
  out.namespace_ = namespace_ ? std::move(*namespace_) : std::string("default");

  auto pick = [&](std::optional<std::string> option,
                  const std::optional<std::string> CredentialsEntry::*field,
                  std::string_view key) -> std::optional<std::string> {
    if (option) return option;
    if (!token_from_option && entry && (*entry).*field) return (*entry).*field;
    return lookup_config_string(project_table, key);
  };
  out.organization = pick(std::move(organization), &CredentialsEntry::organization, "organization");
  out.project = pick(std::move(project), &CredentialsEntry::project, "project");
  out.debug = debug;
  return out;
}

namespace {

// A project's settings file is saved only inside the project: a repository may carry links
// there (a cloned `.quillmarsh/config.toml -> ~/.cargo/config.toml`), made as the user and so
// followed by any rule of owners.
support::SaveRules project_save_rules(const fs::path& root) {
  return support::SaveRules{
      .limit = kSettingsFileLimit, .within = root, .make_folder = true, .on_wait = say_save_waits};
}

fs::path project_config_path(const fs::path& root) {
  return root / ".quillmarsh" / "config.toml";
}

}  // namespace

std::optional<std::string> project_config_refusal(const fs::path& root) {
  auto fits =
      support::SavedFileUpdate::check_within(project_config_path(root), project_save_rules(root));
  if (fits || fits.error().left.empty()) return std::nullopt;
  return save_failed(fits.error()).text();
}

std::expected<void, CliError> save_project_config(const support::TomlTable& table,
                                                  const fs::path& root) {
  const fs::path dir = root / ".quillmarsh";
  const fs::path file = project_config_path(root);
  const support::SaveRules rules = project_save_rules(root);
  // A link that leads out is named as such, even where it leads to something other than a folder.
  if (auto fits = support::SavedFileUpdate::check_within(file, rules);
      !fits && !fits.error().left.empty())
    return std::unexpected(save_failed(fits.error()));
  if (struct stat st; ::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(CliError::config(
        fmt::format("Cannot create configuration directory: '{}' exists as a file", dir.string())));
  }
  // From the read to the rename no other save of this file comes between, so that neither
  // drops what the other wrote.
  auto update = support::SavedFileUpdate::begin(file, rules);
  if (!update) return std::unexpected(save_failed(update.error()));
  auto merged = table_to_update(update->contents());
  if (!merged) return std::unexpected(CliError::config(not_saved(file, merged.error())));
  for (const auto& [key, value] : table) merged->insert_or_assign(key, value);
  auto text = support::to_toml_string(*merged);
  if (!text) return std::unexpected(CliError::toml_ser(text.error()));
  if (auto saved = update->commit(*text); !saved)
    return std::unexpected(save_failed(saved.error()));

  fs::path gitignore = root / ".gitignore";
  for (fs::path d = root;;) {
    if (is_dir(d / ".git")) {
      gitignore = d / ".gitignore";
      break;
    }
    fs::path parent = d.parent_path();
    if (parent.empty() || parent == d) break;
    d = parent;
  }
  if (auto added = ensure_gitignore_entry(gitignore); !added && is_link(gitignore)) {
    // Git reads no .gitignore of a work tree through a link, so a line added where the link
    // leads would ignore nothing; and the link, the repository's, could lead to any file.
    support::stderr_write(support::for_terminal(
        fmt::format("Note: {} is a symbolic link, which git does not read: add .quillmarsh/ to "
                    "the ignore rules yourself if it should be ignored\n",
                    gitignore.string()),
        support::stderr_is_terminal()));
  }
  return {};
}

std::expected<void, CliError> ensure_gitignore_entry(const fs::path& path) {
  constexpr std::string_view kLine = ".quillmarsh/";
  // A .gitignore is no secret and may be anyone's: it keeps its own mode, a new one gets the
  // usual 0644, and no lock file goes beside it into the work tree. It is the repository's
  // own file, so a link there (which git itself does not follow) is left alone: it could lead
  // to any file of the user's.
  auto update =
      support::SavedFileUpdate::begin(path, support::SaveRules{.limit = kGitignoreLimit,
                                                               .mode = 0644,
                                                               .keep_mode = true,
                                                               .owner = support::Owner::Anyone,
                                                               .lock = false,
                                                               .follow_links = false});
  if (!update) return std::unexpected(save_failed(update.error()));
  std::string text = update->contents().value_or(std::string());
  if (!support::is_valid_utf8(text))
    return std::unexpected(CliError(support::IoError::other("stream did not contain valid UTF-8")));
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line == kLine || line == "/.quillmarsh/") return {};
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kLine;
  text += '\n';
  if (auto saved = update->commit(text); !saved) return std::unexpected(save_failed(saved.error()));
  return {};
}

}  // namespace qm::cli
