#pragma once

// Runs the system `git` without a shell: the argument vector goes to git unchanged, the
// environment is ours plus GIT_TERMINAL_PROMPT=0 (git must never wait for a password),
// standard output and error are captured whole, and standard input is a given file or
// the null device.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace qm::cli::fastclone {

struct GitOutput {
  bool success = false;  // exited with status zero
  std::string out;
  std::string err;
};

// Fails only when git cannot be started (not on the search path, a working directory
// that cannot be entered, an interrupt under way: EINTR) or its output cannot be read.
[[nodiscard]] std::expected<GitOutput, support::IoError> run_git_process(
    const std::vector<std::string>& args, const std::optional<std::string>& cwd,
    const std::optional<std::string>& stdin_file = std::nullopt);

}  // namespace qm::cli::fastclone
