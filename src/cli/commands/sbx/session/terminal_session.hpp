#pragma once

// An interactive PTY session: connects the user's terminal to a session on the sandbox
// proxy, in raw mode, until the remote program ends or the user leaves.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/context.hpp"
#include "cli/error.hpp"
#include "support/async.hpp"
#include "support/net/websocket.hpp"

namespace qm::cli {

// Opens the session's WebSocket, enters raw mode, sends the ready frame and runs the
// terminal loop; the terminal is put back on every way out. A remote status other than 0
// is returned as `ExitCode`. Without `sandbox`, `identifier` is resolved first.
[[nodiscard]] std::expected<void, CliError> run_pty_session(
    const CliContext& context, std::string_view identifier,
    const std::optional<ResolvedSandbox>& sandbox, std::string_view session_id,
    std::string_view token);

struct PtyLoopOutcome {
  std::optional<std::int32_t> exit_status;
  bool reader_unfinished = false;
};

// The terminal loop over an open connection (raw mode already on; `raw_mode` says the
// terminal still has to be put back, which the loop does before its last wait).
support::async::Awaitable<std::expected<PtyLoopOutcome, CliError>> pty_session_loop(
    std::shared_ptr<support::WsConnection> ws, std::shared_ptr<bool> raw_mode);

}  // namespace qm::cli
