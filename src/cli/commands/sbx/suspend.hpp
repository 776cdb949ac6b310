/*
 * Declares the suspend command's options together with its grammar, reader and handler.
 */
#pragma once

// `qm sbx suspend`.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct SuspendOptions {
  std::string sandbox_id;
  // Negative in sense: the default, false, means waiting for the sandbox.
  bool no_wait = false;
  bool operator==(const SuspendOptions&) const = default;
};

Command suspend_command();
[[nodiscard]] std::expected<SuspendOptions, std::string> read_suspend(Matches& matches);
[[nodiscard]] Outcome run_suspend(CliContext& context, const SuspendOptions& options, const Io& io);

}  // namespace qm::cli::sbx
