#include "cli/config_files.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "cli/defaults.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/net/url.hpp"
#include "support/term/terminal.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

fs::path home_dir(const support::EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return fs::path(".");
}

fs::path config_dir(const support::EnvLookup& env) {
  return home_dir(env) / ".config" / "quillmarsh";
}

std::optional<support::TomlTable> parse_toml_table(std::string_view text) {
  auto parsed = support::parse_toml(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> read_config_text(const fs::path& path) {
  if (!support::path_exists(path)) return std::nullopt;
  auto text = support::read_file(path, kSettingsFileLimit);
  if (!text) {
    if (support::is_not_regular(text.error())) {
      support::stderr_write(
          fmt::format("Warning: {} is not a regular file; it was not read\n", path.string()));
    }
    return std::nullopt;
  }
  if (!support::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string normalize_api_url(std::string_view text) {
  std::string_view trimmed = support::trim_unicode_space(text);
  auto url = support::parse_url(trimmed);
  if (!url) return strip_trailing_slashes(trimmed);
  url->fragment.reset();
  url->query.reset();
  if (url->port && url->port == support::default_port(url->scheme)) url->port.reset();
  return strip_trailing_slashes(url->serialize());
}

}  // namespace qm::cli
