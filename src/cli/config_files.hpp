#pragma once

// Where the command line keeps its settings and credentials files, how it reads them, and the
// canonical form of the API URL that keys both.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/env.hpp"
#include "support/toml.hpp"

namespace qm::cli {

// HOME when set and not empty, else the user database's home directory, else ".".
std::filesystem::path home_dir(const support::EnvLookup& env);
// {home}/.config/quillmarsh; never created by reading.
std::filesystem::path config_dir(const support::EnvLookup& env);
// The table of a whole TOML document, or nothing on a syntax error; prints nothing.
std::optional<support::TomlTable> parse_toml_table(std::string_view text);
// The UTF-8 text of a settings or credentials file; nothing when it is missing or unreadable.
// A path that is not a regular file (a FIFO would block every run) is unreadable, and one
// line on standard error says so.
std::optional<std::string> read_config_text(const std::filesystem::path& path);

// Canonical form of an API URL: trimmed, WHATWG-serialised without query, fragment and
// default port, trailing "/" removed. A text that is not an absolute URL is only trimmed and
// loses its trailing "/". Never fails.
std::string normalize_api_url(std::string_view text);

}  // namespace qm::cli
