#pragma once

// `qm ls` (also `qm app ls`): lists the applications. Until its grammar lands it
// takes any words after it.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli {

struct LsOptions {
  std::vector<std::string> words;
  bool operator==(const LsOptions&) const = default;
};

Command ls_command();
std::expected<LsOptions, std::string> read_ls(Matches& matches);
Outcome run_ls(CliContext& context, const LsOptions& options, const Io& io);

}  // namespace qm::cli
