#pragma once

// Where the command line keeps its settings and credentials files, how it reads them, and the
// canonical form of the API URL that keys both.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "support/env.hpp"
#include "support/fs/file_lock.hpp"
#include "support/toml.hpp"

namespace qm::cli {

// The home folder that credentials, settings and caches live in: HOME when set and not empty,
// else the user database's. It must be absolute: a relative one (or none at all) would put
// tokens inside whatever folder the command runs in. Otherwise the `Config` error "cannot
// determine the home directory; set HOME".
std::expected<std::filesystem::path, CliError> real_home_dir(const support::EnvLookup& env);
// {home}/.config/quillmarsh; never created by reading.
std::expected<std::filesystem::path, CliError> config_dir(const support::EnvLookup& env);

// The table of a whole TOML document, or nothing on a syntax error; prints nothing.
std::optional<support::TomlTable> parse_toml_table(std::string_view text);

// A settings or credentials file as found in its folder: whether anything is there, and its
// bytes when they could be read, or why not. The folder and the file are opened on
// descriptors and must each be the running user's or root's; one refused for that, for not
// being a regular file (a FIFO, a device, a kernel file), for its size or by the system is
// there but unread. `folder_must_open`: a folder that exists but cannot be opened is such a
// refusal too (the user's own configuration directory), rather than a place with nothing in
// it (a project's .quillmarsh found on the way up, which may be anyone's).
struct ConfigFile {
  bool present = false;
  std::optional<std::string> bytes;
  std::string why;                    // when present and unread
  std::filesystem::path other_users;  // the folder or file of another user, when that is why
};
ConfigFile open_config_file(const std::filesystem::path& folder, const std::filesystem::path& name,
                            bool folder_must_open);

// `open_config_file`, with one line on standard error that names an unread file and says why
// (once per file and run); text that is not UTF-8 is unread without a word.
struct ConfigText {
  bool present = false;
  std::optional<std::string> text;
};
ConfigText read_config_file(const std::filesystem::path& folder, const std::filesystem::path& name,
                            bool folder_must_open);
// `read_config_file` of a path's folder and name; nothing when it is absent or unread.
std::optional<std::string> read_config_text(const std::filesystem::path& path);

// The error of a failed save of a settings or credentials file: `Config` for a folder or file
// of another user ("Cannot save configuration: '{}' is owned by another user (uid {})") and
// for a link that leads out of the project ("Cannot save configuration: '{}' is a link to
// '{}', outside the project '{}'") or a folder moved out of it meanwhile ("... '{}' is no longer
// inside the project '{}'"), `Io` naming the path and the step otherwise.
CliError save_failed(const support::SaveError& error);
// What a save says on standard error when it has waited a second for another one's lock: the
// file it is to change and the lock file.
void say_save_waits(const std::filesystem::path& file, const std::filesystem::path& lock);
// The configuration folder (or the project's .quillmarsh) made when missing, mode 0700: the
// `Config` error "Cannot create configuration directory: '{}' exists as a file" when something
// else is in its place, `Io` naming it otherwise.
[[nodiscard]] std::expected<void, CliError> make_config_folder(const std::filesystem::path& dir);

// Canonical form of an API URL: trimmed, WHATWG-serialised without query, fragment and
// default port, trailing "/" removed. A text that is not an absolute URL is only trimmed and
// loses its trailing "/". Never fails.
std::string normalize_api_url(std::string_view text);

}  // namespace qm::cli
