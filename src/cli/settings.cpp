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
#include "support/net/url.hpp"
#include "support/term/terminal.hpp"
#include "support/text/text.hpp"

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

// The owner of `p`, as a link or as what it leads to, when that is neither the running user
// nor root.
std::optional<uid_t> foreign_owner(const fs::path& p) {
  const uid_t me = ::geteuid();
  struct stat st;
  for (bool follow : {false, true}) {
    int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (r == 0 && st.st_uid != me && st.st_uid != 0) return st.st_uid;
  }
  return std::nullopt;
}

// The first of the project settings file's directory and the file itself (each as a link and
// as what it leads to) owned by neither the running user nor root, with its owner. Another
// user's file above the working directory (in /tmp, say) would choose the API URL and the API
// key, and so could capture the credential or swap the account.
std::optional<std::pair<fs::path, uid_t>> foreign_owned(const fs::path& dir, const fs::path& file) {
  for (const fs::path* p : {&dir, &file}) {
    if (auto owner = foreign_owner(*p)) return std::pair{*p, *owner};
  }
  return std::nullopt;
}

// One line per file and run: a guard that rebuilds the context reads the file again.
void warn_foreign_owned(const fs::path& file, const fs::path& owned, uid_t owner) {
  static std::set<std::string> warned;
  if (!warned.insert(file.string()).second) return;
  // The names above the working directory may come from someone else too.
  support::stderr_write(support::for_terminal(
      fmt::format("Warning: {} was not read: {} is owned by another user (uid {}); if you trust "
                  "it, make it yours (chown) or move it away\n",
                  file.string(), owned.string(), owner),
      support::stderr_is_terminal()));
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

fs::path global_config_path(const support::EnvLookup& env) {
  return config_dir(env) / ".quillmarsh_config";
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
    fs::path candidate = dir / ".quillmarsh" / "config.toml";
    if (support::path_exists(candidate)) {
      if (auto foreign = foreign_owned(dir / ".quillmarsh", candidate)) {
        warn_foreign_owned(candidate, foreign->first, foreign->second);
        return {};
      }
      return read_settings_file(candidate);
    }
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return {};
    dir = parent;
  }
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
  support::TomlTable global_table = read_settings_file(global_config_path(env));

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

std::expected<void, CliError> save_project_config(const support::TomlTable& table,
                                                  const fs::path& root) {
  fs::path dir = root / ".quillmarsh";
  if (support::path_exists(dir) && !is_dir(dir)) {
    return std::unexpected(CliError::config(
        fmt::format("Cannot create configuration directory: '{}' exists as a file", dir.string())));
  }
  // A file saved in another user's directory would be theirs to change, and is not read.
  if (auto owner = foreign_owner(dir)) {
    return std::unexpected(CliError::config(
        fmt::format("Cannot save configuration: '{}' is owned by another user (uid {})",
                    dir.string(), *owner)));
  }
  if (auto r = support::create_dir_all(dir); !r) return std::unexpected(CliError(r.error()));
  auto text = support::to_toml_string(table);
  if (!text) return std::unexpected(CliError::toml_ser(text.error()));
  if (auto r = support::write_file_atomic(dir / "config.toml", *text, 0600); !r) {
    return std::unexpected(CliError(r.error()));
  }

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
  (void)ensure_gitignore_entry(gitignore);
  return {};
}

std::expected<void, CliError> ensure_gitignore_entry(const fs::path& path) {
  constexpr std::string_view kLine = ".quillmarsh/";
  std::string text;
  mode_t mode = 0644;
  if (support::path_exists(path)) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    auto read = support::read_text_file(path, kGitignoreLimit);
    if (!read) return std::unexpected(CliError(read.error()));
    text = std::move(*read);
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
  }
  text += kLine;
  text += '\n';
  // A .gitignore is no secret: it keeps its own mode, and a new one gets the usual 0644.
  if (auto r = support::write_file_atomic(path, text, mode); !r) {
    return std::unexpected(CliError(r.error()));
  }
  return {};
}

}  // namespace qm::cli
