#pragma once

// Waiting for a sandbox to reach a status, the spinner shown meanwhile, and the rule by
// which the sandbox commands choose terminal sentences or plain identifiers.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qm::cli {

// One line for the service's "error_details" value, or nothing.
std::optional<std::string> render_error_details(const nlohmann::json& value);

// The error text for a sandbox that reported "terminated" while a wait wanted `wanted`.
std::string terminated_wait_message(const nlohmann::json& reply, std::string_view wanted);

// The status member of a polled sandbox record, or the empty text.
std::string_view polled_status(const nlohmann::json& reply);

}  // namespace qm::cli
