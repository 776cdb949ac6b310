#pragma once

// `qm sbx exec --detach`: the managed-process members of the start request and the
// request itself, which answers with the new process's PID.

#include <expected>
#include <nlohmann/json.hpp>

#include "cli/commands/sbx/exec.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"

namespace qm::cli::sbx {

// Adds "name", "restart" and "health_check" to a body built by `exec_request_body`; the
// option checks fail with `Usage` before anything is sent.
[[nodiscard]] std::expected<void, CliError> add_managed_process_fields(const ExecOptions& options,
                                                                       nlohmann::json& body);

// The PID of a start reply: an integer within the signed 64-bit range.
std::optional<std::int64_t> started_pid(const nlohmann::json& reply);

// Sends the start request and prints the PID.
[[nodiscard]] Outcome start_detached(CliContext& context, const ResolvedSandbox& sandbox,
                                     const nlohmann::json& body, const Io& io);

}  // namespace qm::cli::sbx
