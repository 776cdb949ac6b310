#pragma once

// What the authentication layer does with the run's context: the API-key scope lookup, the
// cloud client built from the context's credential, and the small reply helpers that the
// login, set-up and whoami requests share.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "sdk/client.hpp"
#include "support/net/http.hpp"

namespace qm::cli {

// Asks the platform which key, organization and project the context's API key belongs to,
// once per context; the reply's organization and project replace the context's own.
// Nothing happens without an API key or once the scope is fetched.
[[nodiscard]] std::expected<void, CliError> resolve_api_key_scope(CliContext& ctx);

// The cloud client library's client with the context's credential: the API key, else the
// personal access token (with organization and project only for the token).
[[nodiscard]] std::expected<sdk::CloudClient, CliError> sdk_client_from_context(
    const CliContext& ctx);

// A plain client without default headers, for the login and set-up requests; it sends through
// the context's transport, as every client built from the context does.
[[nodiscard]] std::expected<support::HttpClient, support::HttpError> build_plain_client(
    const CliContext& ctx);

}  // namespace qm::cli
