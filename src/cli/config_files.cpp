/*
 * Finds the configuration folder, reads small settings files from it and words the errors of
 * saving them. Reading runs in layers: open_config_file decides whether a file is absent, refused
 * or read, read_config_file turns a refusal into one warning, and read_config_text drops the
 * difference between absent and unread. The warnings share a locked set of paths for the life of
 * the process. On the saving side make_config_folder comes before the write, and save_failed turns
 * the support layer's error into the command line's. normalize_api_url supplies the spelling under
 * which API URLs are compared.
 */
#include "cli/config_files.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/private_dir.hpp"
#include "support/fs/read_file.hpp"
#include "support/net/url.hpp"
#include "support/term/terminal.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

// Removes the whole run of slashes: "a/b//" gives "a/b", and "/" gives an empty string.
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<fs::path> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no limit, so a fixed size stands in. An entry too
  // large for the buffer makes the lookup fail and counts as no home.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    // pw_dir points into buf, so the path must be copied out before the function returns.
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

// Compares with the effective user, the one whose rights apply when files are opened.
bool self_or_root(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

// One line per file and run: a guard that rebuilds the context reads the files again.
void warn_unread(const fs::path& file, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    // The path alone is the key: a second refusal of the same file stays silent even when its
    // reason differs. The lock covers the set and is released before the write.
    if (!warned.insert(file.string()).second) return;
  }
  // The names come from the file system, and may come from someone else.
  support::stderr_write(
      support::for_terminal(fmt::format("Warning: {} was not read: {}\n", file.string(), why),
                            support::stderr_is_terminal()));
}

}  // namespace

std::expected<fs::path, CliError> real_home_dir(const support::EnvLookup& env) {
  std::optional<fs::path> home;
  // An empty HOME counts as unset and falls back to the user database, but a relative one does
  // not: it is kept and then refused by the check below.
  if (auto given = env("HOME"); given && !given->empty()) {
    home = fs::path(*given);
  } else {
    home = user_database_home();
  }
  if (!home || !home->is_absolute())
    return std::unexpected(CliError::config("cannot determine the home directory; set HOME"));
  return *home;
}

std::expected<fs::path, CliError> config_dir(const support::EnvLookup& env) {
  auto home = real_home_dir(env);
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / ".config" / "quillmarsh";
}

std::optional<support::TomlTable> parse_toml_table(std::string_view text) {
  auto parsed = support::parse_toml(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

ConfigFile open_config_file(const fs::path& folder, const fs::path& name, bool folder_must_open) {
  const fs::path file = folder / name;
  auto unread = [&](std::string why) { return ConfigFile{true, std::nullopt, std::move(why), {}}; };
  // Everything is decided on descriptors: the folder whose owner is checked is the one the
  // file is opened from, and the file whose owner is checked is the one read, whatever is
  // renamed meanwhile.
  auto dir = support::open_directory(folder);
  if (!dir) {
    // A missing folder means no file in either mode; folder_must_open matters just for a folder
    // that exists but cannot be opened.
    if (support::is_absent(dir.error()) || !folder_must_open) return {};
    return unread(dir.error().text());
  }
  auto opened = support::open_regular_file(name, support::OpenRules{.dir_fd = dir->get()});
  if (!opened) {
    if (support::is_absent(opened.error())) return {};
    return unread(opened.error().text());
  }
  struct stat dir_st {};
  if (::fstat(dir->get(), &dir_st) != 0) return unread(support::IoError::last().text());
  // Anyone who could write either could choose where the credential goes.
  for (auto [named, owner] :
       {std::pair{folder, dir_st.st_uid}, std::pair{file, opened->st.st_uid}}) {
    // The folder comes first in the list, so it is the one named when both belong to someone else.
    // For a run as uid 1000, owners 1000 and 0 pass and 1001 is refused.
    if (!self_or_root(owner)) {
      ConfigFile refused =
          unread(fmt::format("{} is owned by another user (uid {})", named.string(), owner));
      refused.other_users = named;
      return refused;
    }
  }
  auto bytes = support::read_whole(*opened, kSettingsFileLimit);
  if (!bytes) return unread(bytes.error().text());
  return {true, std::move(*bytes), {}, {}};
}

// Gives three outcomes: not present, present without text, and present with text. A caller that
// must not treat a refused file as a missing one has to look at present too.
ConfigText read_config_file(const fs::path& folder, const fs::path& name, bool folder_must_open) {
  ConfigFile found = open_config_file(folder, name, folder_must_open);
  if (!found.present) return {};
  if (!found.bytes) {
    warn_unread(folder / name,
                found.other_users.empty()
                    ? found.why
                    : found.why + "; if you trust it, make it yours (chown) or move it away");
    return {true, std::nullopt};
  }
  if (!support::is_valid_utf8(*found.bytes)) return {true, std::nullopt};
  return {true, std::move(found.bytes)};
}

std::optional<std::string> read_config_text(const fs::path& path) {
  return read_config_file(path.parent_path(), path.filename(), true).text;
}

CliError save_failed(const support::SaveError& error) {
  // Both project cases set left, and link_to tells them apart, so the case without a link must be
  // tested before the one that looks at left alone.
  if (!error.left.empty() && error.link_to.empty()) {
    return CliError::config(
        fmt::format("Cannot save configuration: '{}' is no longer inside the project '{}'",
                    error.named.string(), error.left.string()));
  }
  if (!error.left.empty()) {
    return CliError::config(
        fmt::format("Cannot save configuration: '{}' is a link to '{}', outside the project '{}'",
                    error.named.string(), error.link_to.string(), error.left.string()));
  }
  if (error.other_owner) {
    return CliError::config(
        fmt::format("Cannot save configuration: '{}' is owned by another "
                    "user (uid {})",
                    error.named.string(), *error.other_owner));
  }
  support::IoError named = support::IoError::other(error.text());
  // The new error is built from text, so the system's code is copied over to let callers still
  // tell, for example, a denied permission from a full disk.
  named.code = error.error.code;
  return CliError(std::move(named));
}

void say_save_waits(const fs::path& file, const fs::path& lock) {
  support::stderr_write(support::for_terminal(
      fmt::format("Waiting for another qm to finish saving {} (it holds {})\n", file.string(),
                  lock.string()),
      support::stderr_is_terminal()));
}

std::expected<void, CliError> make_config_folder(const fs::path& dir) {
  auto made = support::create_private_dir_all(dir);
  if (made) return {};
  struct stat st {};
  // stat follows links, so a link to a folder is not reported as a file. A link that leads nowhere
  // makes stat fail and takes the general error below.
  if (made.error().code == std::errc::file_exists && ::stat(dir.c_str(), &st) == 0 &&
      !S_ISDIR(st.st_mode)) {
    return std::unexpected(CliError::config(
        fmt::format("Cannot create configuration directory: '{}' exists as a file", dir.string())));
  }
  return std::unexpected(
      save_failed(support::SaveError{"create the folder", dir, std::move(made.error()), {}}));
}

std::string normalize_api_url(std::string_view text) {
  std::string_view trimmed = support::trim_unicode_space(text);
  auto url = support::parse_url(trimmed);
  if (!url) return strip_trailing_slashes(trimmed);
  url->fragment.reset();
  url->query.reset();
  // Port 443 is dropped under https, while 8443 stays and keeps the URL distinct.
  if (url->port && url->port == support::default_port(url->scheme)) url->port.reset();
  // Stripping comes last because removing the query can expose a slash: a path "/v1/?x=1" first
  // becomes "/v1/" and then "/v1".
  return strip_trailing_slashes(url->serialize());
}

}  // namespace qm::cli
