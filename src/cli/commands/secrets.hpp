#pragma once

// `qm secrets ls|set|rm`: the secrets of the project.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "sdk/secrets.hpp"

namespace qm::cli {

struct SecretsLsOptions {
  bool operator==(const SecretsLsOptions&) const = default;
};
struct SecretsSetOptions {
  std::optional<std::filesystem::path> env_file;
  std::vector<std::string> secrets;
  bool operator==(const SecretsSetOptions&) const = default;
};
struct SecretsRmOptions {
  std::vector<std::string> secret_names;
  bool operator==(const SecretsRmOptions&) const = default;
};

Command secrets_ls_command();
[[nodiscard]] std::expected<SecretsLsOptions, std::string> read_secrets_ls(Matches& matches);
[[nodiscard]] Outcome run_secrets_ls(CliContext& context, const SecretsLsOptions& options,
                                     const Io& io);

Command secrets_set_command();
[[nodiscard]] std::expected<SecretsSetOptions, std::string> read_secrets_set(Matches& matches);
[[nodiscard]] Outcome run_secrets_set(CliContext& context, const SecretsSetOptions& options,
                                      const Io& io);

Command secrets_rm_command();
[[nodiscard]] std::expected<SecretsRmOptions, std::string> read_secrets_rm(Matches& matches);
[[nodiscard]] Outcome run_secrets_rm(CliContext& context, const SecretsRmOptions& options,
                                     const Io& io);

// The organization and project ids of the context, or the `Auth` error that names the first
// one missing.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, CliError> require_org_and_project(
    const CliContext& context);
// Every secret of the project, following the listing's pages to the end; `row_limit`, where
// given, gets what the pages read may make qm hold (`reply_memory_limit`).
[[nodiscard]] std::expected<std::vector<sdk::secrets::Secret>, CliError> fetch_secrets(
    const CliContext& context, std::size_t* row_limit = nullptr);
// The pairs to store: the env file's entries (sorted) first, then the arguments, each checked;
// the first bad entry is the error and nothing is returned.
[[nodiscard]] std::expected<std::vector<sdk::secrets::SecretInput>, CliError> secret_pairs(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& env_file);
// The `ls` output: a table and a count line, or "no secrets found". The rows are charged
// against `limit` (`ReplyTable`, as "failed to list secrets").
[[nodiscard]] std::expected<std::string, CliError> render_secrets(
    const std::vector<sdk::secrets::Secret>& secrets, std::size_t limit);

// The group: its grammar and the reading of its matches (the project context is needed).
Command secrets_command();
[[nodiscard]] ReadResult read_secrets(Matches& matches);

}  // namespace qm::cli
