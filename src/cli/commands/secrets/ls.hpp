#pragma once

// `qm secrets ls`: the names of the project's secrets and when each was made.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "sdk/secrets.hpp"

namespace qm::cli {

struct SecretsLsOptions {
  bool operator==(const SecretsLsOptions&) const = default;
};

Command secrets_ls_command();
[[nodiscard]] std::expected<SecretsLsOptions, std::string> read_secrets_ls(Matches& matches);
[[nodiscard]] Outcome run_secrets_ls(CliContext& context, const SecretsLsOptions& options,
                                     const Io& io);

// The `ls` output: a table and a count line, or "no secrets found". The rows are charged
// against `limit` (`ReplyTable`, as "failed to list secrets").
[[nodiscard]] std::expected<std::string, CliError> render_secrets(
    const std::vector<sdk::secrets::Secret>& secrets, std::size_t limit);

}  // namespace qm::cli
