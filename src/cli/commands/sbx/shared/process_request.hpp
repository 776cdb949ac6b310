#pragma once

// The one request that `qm sbx ps`, `kill` and `restart` send to a sandbox's process
// endpoint, and its reply as untyped JSON.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli::sbx {

// Resolves the sandbox, then sends `method` to "{proxy}/api/v1/processes{suffix}" with the
// routing headers. A 2xx body is read as one JSON value (an empty body is null); any other
// status is "process request failed (HTTP {}): {}".
[[nodiscard]] std::expected<nlohmann::json, CliError> send_process_request(
    const CliContext& context, std::string_view sandbox_id, std::string method,
    std::string_view suffix);

// "/{process}" with the process reference encoded as one segment.
[[nodiscard]] std::expected<std::string, CliError> process_suffix(std::string_view process);

}  // namespace qm::cli::sbx
