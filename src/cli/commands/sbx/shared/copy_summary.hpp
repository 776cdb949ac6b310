#pragma once

// The outcome of a live copy as `qm sbx copy` reports it.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sdk/sandbox_replies.hpp"

namespace qm::cli::sbx {

// "id (status): reason, id (status)".
std::string format_copied_sandboxes(std::span<const sdk::CopiedSandbox> copies);

// The result of a copy reply: the line for standard output, or the error text. `decoded`
// is the decoding of `body`, whatever the status. For a terminal the copies' IDs are fields of
// the line.
[[nodiscard]] std::expected<std::string, std::string> copy_outcome(
    std::string_view identifier, std::uint16_t status, std::string_view status_text,
    const std::expected<sdk::CopySandboxResponse, support::JsonError>& decoded,
    std::string_view body, bool terminal = false);

// The request timeout header's milliseconds, or the usage error text.
[[nodiscard]] std::expected<std::uint64_t, std::string> copy_timeout_ms(double seconds);

}  // namespace qm::cli::sbx
