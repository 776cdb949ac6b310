#pragma once

// `qm sbx pty ls|attach|rm`: the PTY sessions of a sandbox.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct PtyLsOptions {
  std::string sandbox_id;
  bool output_json = false;
  bool operator==(const PtyLsOptions&) const = default;
};
struct PtyAttachOptions {
  std::string sandbox_id;
  std::string session_id;
  // Optional so that the secret need not be typed where other users and the shell history
  // see it; when absent the handler takes the token cached for the session.
  std::optional<std::string> token;
  bool operator==(const PtyAttachOptions&) const = default;
};
struct PtyRmOptions {
  std::string sandbox_id;
  std::vector<std::string> session_ids;
  bool operator==(const PtyRmOptions&) const = default;
};
struct PtyOptions {
  std::variant<PtyLsOptions, PtyAttachOptions, PtyRmOptions> value;
  bool operator==(const PtyOptions&) const = default;
};

Command pty_command();
std::expected<PtyOptions, std::string> read_pty(Matches& matches);
Outcome run_pty(CliContext& context, const PtyOptions& options, const Io& io);

}  // namespace qm::cli::sbx
