#pragma once

// `qm sbx cp`: copies files between the local machine and a sandbox.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct CpOptions {
  std::string src;
  std::string dest;
  bool operator==(const CpOptions&) const = default;
};

Command cp_command();
[[nodiscard]] std::expected<CpOptions, std::string> read_cp(Matches& matches);
[[nodiscard]] Outcome run_cp(CliContext& context, const CpOptions& options, const Io& io);

}  // namespace qm::cli::sbx
