#pragma once

// `qm git info`: a repository's summary, with its branches.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct InfoOptions {
  std::string repo;
  bool json = false;
  bool operator==(const InfoOptions&) const = default;
};
Command info_command();
[[nodiscard]] std::expected<InfoOptions, std::string> read_info(Matches& matches);
[[nodiscard]] Outcome run_info(CliContext& context, const InfoOptions& options, const Io& io);

}  // namespace qm::cli::git
