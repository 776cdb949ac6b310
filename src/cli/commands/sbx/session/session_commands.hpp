#pragma once

// The handlers of the interactive-session commands: `qm sbx ssh`, `qm sbx pty ls|attach|rm`.
// Results go through `out` (standard output); the session itself owns the terminal.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/sbx/session/pty_tokens.hpp"
#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

using TextOut = std::function<void(std::string_view)>;

struct SshSessionOptions {
  std::string sandbox_id;
  std::string shell = "/bin/bash";
  std::vector<std::string> shell_args;
  std::optional<std::string> workdir;
  std::vector<std::string> env;
};

// The session's TERM: the local TERM when it is one of the known types, else
// "xterm-256color".
std::string session_terminal_type(const std::optional<std::string>& term);

[[nodiscard]] std::expected<void, CliError> run_ssh_session(const CliContext& context,
                                                            const SshSessionOptions& options,
                                                            bool stdin_is_terminal);
[[nodiscard]] std::expected<void, CliError> run_pty_list(const CliContext& context,
                                                         std::string_view sandbox_id, bool json,
                                                         const TextOut& out);
// Without `token`, the cached token of the session is used.
[[nodiscard]] std::expected<void, CliError> run_pty_attach_session(
    const CliContext& context, std::string_view sandbox_id, std::string_view session_id,
    const std::optional<std::string>& token, bool stdin_is_terminal);
[[nodiscard]] std::expected<void, CliError> run_pty_remove(
    const CliContext& context, std::string_view sandbox_id,
    const std::vector<std::string>& session_ids, const TextOut& out);

// The table of `qm sbx pty ls` (tokens masked), its rows charged against `limit`
// (`ReplyTable`, as "failed to list PTY sessions"), and its JSON form (tokens whole).
[[nodiscard]] std::expected<std::string, CliError> render_pty_table(
    const std::vector<PtySessionEntry>& entries, std::size_t limit);
std::string render_pty_json(const std::vector<PtySessionEntry>& entries);

}  // namespace qm::cli
