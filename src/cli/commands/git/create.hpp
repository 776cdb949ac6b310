#pragma once

// `qm git create` (also `qm git repo create`): a new empty repository of the project.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct CreateOptions {
  std::string repo;
  std::string default_branch = "main";
  bool json = false;
  bool operator==(const CreateOptions&) const = default;
};
Command create_command();
[[nodiscard]] std::expected<CreateOptions, std::string> read_create(Matches& matches);
[[nodiscard]] Outcome run_create(CliContext& context, const CreateOptions& options, const Io& io);

}  // namespace qm::cli::git
