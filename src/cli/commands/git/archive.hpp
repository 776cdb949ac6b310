#pragma once

// `qm git archive` (also `qm git repo archive`): a repository that rejects pushes and still
// allows reads.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct ArchiveOptions {
  std::string repo;
  bool operator==(const ArchiveOptions&) const = default;
};
Command archive_command();
[[nodiscard]] std::expected<ArchiveOptions, std::string> read_archive(Matches& matches);
[[nodiscard]] Outcome run_archive(CliContext& context, const ArchiveOptions& options, const Io& io);

}  // namespace qm::cli::git
