/*
 * Declares the options of the resume command with its grammar, reader and handler.
 */
#pragma once

// `qm sbx resume`: the counterpart of suspend.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct ResumeOptions {
  std::string sandbox_id;
  // Left false, the command waits until the sandbox is running.
  bool no_wait = false;
  bool operator==(const ResumeOptions&) const = default;
};

Command resume_command();
[[nodiscard]] std::expected<ResumeOptions, std::string> read_resume(Matches& matches);
[[nodiscard]] Outcome run_resume(CliContext& context, const ResumeOptions& options, const Io& io);

}  // namespace qm::cli::sbx
