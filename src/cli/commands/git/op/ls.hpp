#pragma once

// `qm git op ls` and its hidden twin `qm git ops`: a repository's operation
// log, read with an administrator's Git credential given on the command line.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct OpsOptions {
  std::string repo;
  std::string git_username = "t";
  std::string git_token;
  bool json = false;
  bool operator==(const OpsOptions&) const = default;
};
Command op_ls_command();
Command ops_command();
[[nodiscard]] std::expected<OpsOptions, std::string> read_ops(Matches& matches);
[[nodiscard]] Outcome run_ops(CliContext& context, const OpsOptions& options, const Io& io);

}  // namespace qm::cli::git
