#pragma once

// `qm git ref ls` and its hidden twin `qm git refs`: every ref of a repository.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct RefsOptions {
  std::string repo;
  bool json = false;
  bool operator==(const RefsOptions&) const = default;
};
Command ref_ls_command();
Command refs_command();
[[nodiscard]] std::expected<RefsOptions, std::string> read_refs(Matches& matches);
[[nodiscard]] Outcome run_refs(CliContext& context, const RefsOptions& options, const Io& io);

}  // namespace qm::cli::git
