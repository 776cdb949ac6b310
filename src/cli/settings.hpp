#pragma once

// Settings files and the resolution of the run's settings: the global settings file, the
// project settings file, options and environment, with the credentials entry of the API URL.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config_files.hpp"
#include "cli/context.hpp"
#include "cli/defaults.hpp"
#include "cli/error.hpp"
#include "support/toml.hpp"

namespace qm::cli {

// {config dir}/.quillmarsh_config; nothing without a real home folder.
std::optional<std::filesystem::path> global_config_path(const support::EnvLookup& env);

// The string at a dotted key through nested tables; nothing for another type or path.
std::optional<std::string> lookup_config_string(const support::TomlTable& table,
                                                std::string_view dotted_key);
// A settings file's table; empty when missing, unreadable, not UTF-8 or not TOML.
support::TomlTable read_settings_file(const std::filesystem::path& path);

// The nearest .quillmarsh/config.toml from the current directory upwards; empty when there
// is none or the nearest one is unusable (the search stops there). One that is, or whose
// .quillmarsh directory is, owned by neither the running user nor root is unusable, as is one
// the reader refuses, and one line on standard error says so (`read_config_file`).
support::TomlTable load_project_config();
support::TomlTable load_project_config_from(const std::filesystem::path& start);

// The table of root/.quillmarsh/config.toml that a save would change: nothing when there is no
// such file; when it is there but cannot be read (as `read_config_file` says) or is not UTF-8
// or not TOML, a sentence that names it and says why, since a save would lose what it holds.
std::expected<std::optional<support::TomlTable>, std::string> read_project_config_at(
    const std::filesystem::path& root);

// Why a save into root/.quillmarsh/config.toml would be refused for a link that leads out of
// root, looked at without writing anything: the error text `save_project_config` would give.
std::optional<std::string> project_config_refusal(const std::filesystem::path& root);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// The console URL that belongs to a normalised API URL with no console URL configured.
std::string derive_cloud_url(std::string_view normalized_api_url);

// Option values after their environment fallback, in the order of the global options; `env`
// locates the global settings and credentials files.
ResolvedConfig resolve_config(
    std::optional<std::string> api_url, std::optional<std::string> cloud_url,
    std::optional<std::string> api_key, std::optional<std::string> personal_access_token,
    std::optional<std::string> namespace_, std::optional<std::string> organization,
    std::optional<std::string> project, bool debug, const support::EnvLookup& env);

// Puts the keys of `table` into root/.quillmarsh/config.toml, keeping every other key the file
// holds (comments are not kept), and writes it whole: mode 0600, through a temporary file,
// under the lock beside it. Links of .quillmarsh and of the file are followed only beneath
// root: one that leads out of it is refused with a `Config` error that names it and where it
// leads, and nothing is made or written. A file that is there but cannot be read or is not TOML
// is left as it is, with a `Config` error that says why. Then makes sure the repository's
// .gitignore ignores ".quillmarsh/"; one that is a link is left as it is, with a note on
// standard error (git reads none through a link).
[[nodiscard]] std::expected<void, CliError> save_project_config(const support::TomlTable& table,
                                                                const std::filesystem::path& root);

// Adds the line ".quillmarsh/" to a .gitignore file unless it (or "/.quillmarsh/") is there.
// A link, a FIFO, a device or a file past its limit is an error, and nothing is written.
[[nodiscard]] std::expected<void, CliError> ensure_gitignore_entry(
    const std::filesystem::path& path);

}  // namespace qm::cli
