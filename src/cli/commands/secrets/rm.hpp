#pragma once

// `qm secrets rm`: removes the named secrets of the project; a name without a secret is
// passed over.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli {

struct SecretsRmOptions {
  std::vector<std::string> secret_names;
  bool operator==(const SecretsRmOptions&) const = default;
};

Command secrets_rm_command();
[[nodiscard]] std::expected<SecretsRmOptions, std::string> read_secrets_rm(Matches& matches);
[[nodiscard]] Outcome run_secrets_rm(CliContext& context, const SecretsRmOptions& options,
                                     const Io& io);

}  // namespace qm::cli
