#pragma once

// `qm sbx copy`: live copies of a running sandbox.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct CopyOptions {
  std::string sandbox_id;
  std::uint64_t times = 1;  // never 0
  std::optional<double> timeout;
  bool operator==(const CopyOptions&) const = default;
};

Command copy_command();
[[nodiscard]] std::expected<CopyOptions, std::string> read_copy(Matches& matches);
[[nodiscard]] Outcome run_copy(CliContext& context, const CopyOptions& options, const Io& io);

}  // namespace qm::cli::sbx
