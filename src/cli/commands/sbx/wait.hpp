#pragma once

// Waiting for a sandbox to reach a status, the spinner shown meanwhile, and the rule by
// which the sandbox commands choose terminal sentences or plain identifiers.

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "support/spinner.hpp"

namespace qm::cli {

// The output mode of the commands that change a sandbox: in a terminal (standard output is
// one) sentences and spinners go to standard error; otherwise only identifiers, to standard
// output.
bool terminal_output();

// Writes a text to standard output and flushes it; a failed write is the `Io` error.
std::expected<void, CliError> print_stdout(std::string_view text);
// Writes a text to standard error under the shared lock.
void print_stderr(std::string_view text);

// A spinner on standard error showing `message`; it draws only when standard output is a
// terminal, and not into a standard error that is not one.
std::unique_ptr<support::Spinner> spinner(std::string message);

// Polls the sandbox once a second until it reports `wanted`, reports "terminated", or the
// limit runs out.
std::expected<void, CliError> wait_for_sandbox_status(const CliContext& context,
                                                      std::string_view sandbox_id,
                                                      std::string_view wanted,
                                                      std::chrono::seconds limit,
                                                      std::string_view message);

// One line for the service's "error_details" value, or nothing.
std::optional<std::string> render_error_details(const nlohmann::json& value);

// The error text for a sandbox that reported "terminated" while a wait wanted `wanted`.
std::string terminated_wait_message(const nlohmann::json& reply, std::string_view wanted);

// The status member of a polled sandbox record, or the empty text.
std::string_view polled_status(const nlohmann::json& reply);

}  // namespace qm::cli
