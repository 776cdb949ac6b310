#pragma once

// Waiting for a sandbox to reach a status, and the spinner shown meanwhile.

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/io.hpp"
#include "support/term/spinner.hpp"

namespace qm::cli {

// A spinner on standard error showing `message`; it draws only when both standard output and
// standard error are terminals.
std::unique_ptr<support::Spinner> spinner(const Io& io, std::string message);

// Polls the sandbox once a second until it reports `wanted`, reports "terminated", or the
// limit runs out.
[[nodiscard]] std::expected<void, CliError> wait_for_sandbox_status(
    const CliContext& context, const Io& io, std::string_view sandbox_id, std::string_view wanted,
    std::chrono::seconds limit, std::string_view message);

// One line for the service's "error_details" value, or nothing.
std::optional<std::string> render_error_details(const nlohmann::json& value);

// The error text for a sandbox that reported "terminated" while a wait wanted `wanted`.
std::string terminated_wait_message(const nlohmann::json& reply, std::string_view wanted);

// The status member of a polled sandbox record, or the empty text.
std::string_view polled_status(const nlohmann::json& reply);

}  // namespace qm::cli
