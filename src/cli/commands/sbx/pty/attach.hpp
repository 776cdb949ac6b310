#pragma once

// `qm sbx pty attach`: joins an existing PTY session of a sandbox from this terminal.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PtyAttachOptions {
  std::string sandbox_id;
  std::string session_id;
  // Optional so that the secret need not be typed where other users and the shell history
  // see it; when absent the handler takes the token cached for the session.
  std::optional<std::string> token;
  bool operator==(const PtyAttachOptions&) const = default;
};

Command pty_attach_command();
[[nodiscard]] std::expected<PtyAttachOptions, std::string> read_pty_attach(Matches& matches);
[[nodiscard]] Outcome run_pty_attach(CliContext& context, const PtyAttachOptions& options,
                                     const Io& io);

}  // namespace qm::cli::sbx
