#pragma once

// `qm sbx ps`: lists or inspects the processes of a sandbox.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PsOptions {
  std::string sandbox_id;
  std::optional<std::string> process;  // PID or managed-process name
  bool json = false;
  bool operator==(const PsOptions&) const = default;
};

Command ps_command();
[[nodiscard]] std::expected<PsOptions, std::string> read_ps(Matches& matches);
[[nodiscard]] Outcome run_ps(CliContext& context, const PsOptions& options, const Io& io);

}  // namespace qm::cli::sbx
