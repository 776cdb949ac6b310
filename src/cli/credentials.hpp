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

// {config dir}/credentials.toml; the error of `config_dir` without a real home folder.
std::expected<std::filesystem::path, CliError> credentials_path(const support::EnvLookup& env);

// An entry from one TOML value: a table with a string `token`.
std::optional<CredentialsEntry> credentials_entry_from_table(const toml::node* value);

// Every top-level key whose normalised form equals `normalized_url`, in byte-wise order.
std::vector<std::string> matching_credential_keys(const support::TomlTable& table,
                                                  std::string_view normalized_url);

// The entry for an API URL; nothing when there is none or the file is unusable.
std::optional<CredentialsEntry> load_credentials(std::string_view api_url,
                                                 const support::EnvLookup& env);

// Stores the entry under the normalised API URL, replacing every other spelling of it, and
// writes the file whole: mode 0600, through a temporary file, through a link to the file the
// link names, under the lock beside it, so that saves at once keep each other's entries. The
// configuration folder is made with mode 0700. Every error names the path and the step; a
// file or folder of another user is neither read nor written. When the old file is not valid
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

// Whether a save could succeed now, before a login asks the user for anything: a home folder,
// the configuration folder (made when missing), its lock, the current file read as a save
// reads it, and room for a new file beside it (written, flushed and removed). The error is the
// one the save would give.
[[nodiscard]] std::expected<void, CliError> check_credentials_saveable(
    const support::EnvLookup& env);

}  // namespace qm::cli
