#pragma once

// Guards that run before a command handler and make the context able to serve it, logging
// the user in or setting the project up when something is missing. A guard that did either
// replaces the context with a rebuilt one.

#include <expected>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/io.hpp"

namespace qm::cli {

// True when the context holds an organization and a project (empty texts count).
bool has_org_and_project(const CliContext& ctx);

// Makes sure an API key or a personal access token is present. What the login says goes to
// `io`'s standard error, as for the command itself.
[[nodiscard]] std::expected<void, CliError> ensure_authenticated(CliContext& ctx, const Io& io);

// Makes sure a credential, an organization and a project are present.
[[nodiscard]] std::expected<void, CliError> ensure_project_context(CliContext& ctx, const Io& io);

}  // namespace qm::cli
