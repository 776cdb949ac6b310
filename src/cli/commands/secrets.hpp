#pragma once

// `qm secrets ls|set|rm`: the secrets of the project.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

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
std::expected<SecretsLsOptions, std::string> read_secrets_ls(Matches& matches);
Outcome run_secrets_ls(CliContext& context, const SecretsLsOptions& options, const Io& io);

Command secrets_set_command();
std::expected<SecretsSetOptions, std::string> read_secrets_set(Matches& matches);
Outcome run_secrets_set(CliContext& context, const SecretsSetOptions& options, const Io& io);

Command secrets_rm_command();
std::expected<SecretsRmOptions, std::string> read_secrets_rm(Matches& matches);
Outcome run_secrets_rm(CliContext& context, const SecretsRmOptions& options, const Io& io);

// The group: its grammar and the reading of its matches (the project context is needed).
Command secrets_command();
ReadResult read_secrets(Matches& matches);

}  // namespace qm::cli
