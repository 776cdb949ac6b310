#pragma once

// `qm deploy` (also `qm app deploy`): deploys applications.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli {

struct DeployOptions {
  std::vector<std::string> args;
  bool operator==(const DeployOptions&) const = default;
};

// On premises the deploy program needs no project; elsewhere it does.
std::optional<Guard> required_guard(const DeployOptions& options);

Command deploy_command();
[[nodiscard]] std::expected<DeployOptions, std::string> read_deploy(Matches& matches);
[[nodiscard]] Outcome run_deploy(CliContext& context, const DeployOptions& options, const Io& io);

}  // namespace qm::cli
