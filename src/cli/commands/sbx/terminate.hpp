#pragma once

// `qm sbx terminate`: deletes sandboxes one after the other, stopping at the first failure.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct TerminateOptions {
  std::vector<std::string> sandbox_ids;
  bool operator==(const TerminateOptions&) const = default;
};

Command terminate_command();
[[nodiscard]] std::expected<TerminateOptions, std::string> read_terminate(Matches& matches);
[[nodiscard]] Outcome run_terminate(CliContext& context, const TerminateOptions& options,
                                    const Io& io);

}  // namespace qm::cli::sbx
