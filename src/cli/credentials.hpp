#pragma once

// The credentials file: one personal access token per API URL, with its organization and
// project, in {config dir}/credentials.toml.

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"
#include "support/env.hpp"
#include "support/toml.hpp"

namespace qm::cli {

struct CredentialsEntry {
  std::string token;
  std::optional<std::string> organization;
  std::optional<std::string> project;

  bool operator==(const CredentialsEntry&) const = default;
};

std::filesystem::path credentials_path(const support::EnvLookup& env);

// An entry from one TOML value: a table with a string `token`.
std::optional<CredentialsEntry> credentials_entry_from_table(const toml::node* value);

// Every top-level key whose normalised form equals `normalized_url`, in byte-wise order.
std::vector<std::string> matching_credential_keys(const support::TomlTable& table,
                                                  std::string_view normalized_url);

// The entry for an API URL; nothing when there is none or the file is unusable.
std::optional<CredentialsEntry> load_credentials(std::string_view api_url,
                                                 const support::EnvLookup& env);

// Stores the entry under the normalised API URL, replacing every other spelling of it, and
// writes the file whole (mode 0600, through a temporary file). When the old file is not valid
// TOML its text is kept first as credentials.toml.bak, or .bak.1, .bak.2, … where that name is
// taken (a backup is never overwritten), and one line says so on `warnings`. New text that
// would not read back as the table meant (a value no TOML can hold) is a `TomlSer` error, and
// the old file stays.
[[nodiscard]] std::expected<void, CliError> save_credentials(
    std::string_view api_url, std::string_view token, std::optional<std::string> organization,
    std::optional<std::string> project, const support::EnvLookup& env);
[[nodiscard]] std::expected<void, CliError> save_credentials(
    std::string_view api_url, std::string_view token, std::optional<std::string> organization,
    std::optional<std::string> project, const support::EnvLookup& env, std::ostream& warnings);

}  // namespace qm::cli
