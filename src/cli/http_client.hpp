#pragma once

// The HTTP client through which the command line's own handlers reach the platform.

#include <expected>
#include <string>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "support/http.hpp"

namespace qm::cli {

// "Quillmarsh CLI (cpp/{version})".
std::string cli_user_agent();

// A client whose every request carries, in this order: Accept "application/json", the user
// agent, traceparent (the context's trace id and a span id drawn for this client), and
// "Bearer" with the API key, else with the personal access token; with the personal access
// token also the organization and project that are set. No time-out, no retries; statuses
// are the caller's to judge.
//
// Fails with `Auth` when the context holds no credential or a value is not a valid header
// value, and with `Http` when the client cannot be built.
std::expected<support::HttpClient, CliError> build_api_client(const CliContext& context);

}  // namespace qm::cli
