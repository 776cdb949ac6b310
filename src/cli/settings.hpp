#pragma once

// Settings files and the resolution of the run's settings: the global settings file, the
// project settings file, options and environment, with the credentials entry of the API URL.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/defaults.hpp"
#include "cli/error.hpp"
#include "support/toml.hpp"

namespace qm::cli {

// HOME when set and not empty, else the user database's home directory, else ".".
std::filesystem::path home_dir();
// {home}/.config/quillmarsh; never created by reading.
std::filesystem::path config_dir();
// {config dir}/.quillmarsh_config
std::filesystem::path global_config_path();

// The table of a whole TOML document, or nothing on a syntax error; prints nothing.
std::optional<support::TomlTable> parse_toml_table(std::string_view text);
// The string at a dotted key through nested tables; nothing for another type or path.
std::optional<std::string> lookup_config_string(const support::TomlTable& table,
                                                std::string_view dotted_key);
// A settings file's table; empty when missing, unreadable, not UTF-8 or not TOML.
support::TomlTable read_settings_file(const std::filesystem::path& path);

// The nearest .quillmarsh/config.toml from the current directory upwards; empty when there
// is none or the nearest one is unusable (the search stops there).
support::TomlTable load_project_config();
support::TomlTable load_project_config_from(const std::filesystem::path& start);

// The UTF-8 text of a settings or credentials file; nothing when it is missing or unreadable.
// A path that is not a regular file (a FIFO would block every run) is unreadable, and one
// line on standard error says so.
std::optional<std::string> read_config_text(const std::filesystem::path& path);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// Canonical form of an API URL: trimmed, WHATWG-serialised without query, fragment and
// default port, trailing "/" removed. A text that is not an absolute URL is only trimmed and
// loses its trailing "/". Never fails.
std::string normalize_api_url(std::string_view text);

// The console URL that belongs to a normalised API URL with no console URL configured.
std::string derive_cloud_url(std::string_view normalized_api_url);

// Option values after their environment fallback, in the order of the global options.
ResolvedConfig resolve_config(std::optional<std::string> api_url,
                              std::optional<std::string> cloud_url,
                              std::optional<std::string> api_key,
                              std::optional<std::string> personal_access_token,
                              std::optional<std::string> namespace_,
                              std::optional<std::string> organization,
                              std::optional<std::string> project, bool debug);

// Writes root/.quillmarsh/config.toml whole (mode 0600, through a temporary file) from the
// table, then makes sure the repository's .gitignore ignores ".quillmarsh/".
[[nodiscard]] std::expected<void, CliError> save_project_config(const support::TomlTable& table,
                                                                const std::filesystem::path& root);

// Adds the line ".quillmarsh/" to a .gitignore file unless it (or "/.quillmarsh/") is there.
[[nodiscard]] std::expected<void, CliError> ensure_gitignore_entry(
    const std::filesystem::path& path);

}  // namespace qm::cli
