#pragma once

// `qm secrets set`: stores KEY=VALUE pairs, from the arguments and an env file, as secrets of
// the project.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "sdk/secrets.hpp"

namespace qm::cli {

struct SecretsSetOptions {
  std::optional<std::filesystem::path> env_file;
  std::vector<std::string> secrets;
  bool operator==(const SecretsSetOptions&) const = default;
};

Command secrets_set_command();
[[nodiscard]] std::expected<SecretsSetOptions, std::string> read_secrets_set(Matches& matches);
[[nodiscard]] Outcome run_secrets_set(CliContext& context, const SecretsSetOptions& options,
                                      const Io& io);

// The pairs to store: the env file's entries (sorted) first, then the arguments, each checked;
// the first bad entry is the error and nothing is returned.
[[nodiscard]] std::expected<std::vector<sdk::secrets::SecretInput>, CliError> secret_pairs(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& env_file);

}  // namespace qm::cli
