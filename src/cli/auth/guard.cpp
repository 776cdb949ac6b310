#include "cli/auth/guard.hpp"

#include "cli/auth/context.hpp"
#include "cli/auth/login.hpp"
#include "cli/auth/project_setup.hpp"
#include "cli/project_root.hpp"
#include "cli/settings.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kNotLoggedIn =
    "It seems like you're not logged in. Let's log you in...\n\n";

// A context made afresh from the old one's endpoints with this token, organization and
// project; missing ones come from the project settings file, never from the old context.
CliContext rebuild_context(const CliContext& ctx, std::string token,
                           std::optional<std::string> organization,
                           std::optional<std::string> project) {
  CliContext rebuilt = finish_context(
      resolve_config(ctx.api_url, ctx.cloud_url, std::nullopt, std::move(token), ctx.namespace_,
                     std::move(organization), std::move(project), ctx.debug, ctx.env),
      ctx.env);
  // The run's way to send requests stays; a client made with the old credential does not.
  rebuilt.http_client_factory = ctx.http_client_factory;
  rebuilt.http_transport = ctx.http_transport;
  return rebuilt;
}

// Runs the login and puts the rebuilt context in place.
std::expected<void, CliError> log_in(CliContext& ctx, const Io& io) {
  io.note(kNotLoggedIn);
  auto login = login_flow(ctx, true, io);
  if (!login) {
    if (login.error().is<CliError::Cancelled>()) {
      return std::unexpected(CliError::auth(
          "Login cancelled. Set QUILLMARSH_API_KEY or run 'qm login' to authenticate."));
    }
    return std::unexpected(std::move(login.error()));
  }
  CliContext rebuilt = rebuild_context(ctx, std::move(login->token), std::move(login->organization),
                                       std::move(login->project));
  if (!rebuilt.api_key && !rebuilt.personal_access_token) {
    return std::unexpected(
        CliError::auth("Authentication failed. Please try running 'qm login' manually."));
  }
  ctx = std::move(rebuilt);
  return {};
}

}  // namespace

bool has_org_and_project(const CliContext& ctx) {
  return ctx.organization.has_value() && ctx.project.has_value();
}

std::expected<void, CliError> ensure_authenticated(CliContext& ctx, const Io& io) {
  if (ctx.api_key || ctx.personal_access_token) return {};
  return log_in(ctx, io);
}

std::expected<void, CliError> ensure_project_context(CliContext& ctx, const Io& io) {
  if (!ctx.api_key && !ctx.personal_access_token) {
    if (auto logged_in = log_in(ctx, io); !logged_in) return logged_in;
    if (has_org_and_project(ctx)) return {};
    return std::unexpected(
        CliError::auth("Organization and project configuration missing. Please run 'qm init'."));
  }
  if (ctx.api_key) {
    if (auto scoped = resolve_api_key_scope(ctx); !scoped) return scoped;
    if (has_org_and_project(ctx)) return {};
    return std::unexpected(CliError::auth(
        "API key is set but could not determine organization and project. Please check your API "
        "key or provide --organization and --project flags."));
  }
  if (has_org_and_project(ctx)) return {};
  io.note(
      "Organization and project IDs are required for this command.\n"
      "Running initialization flow to set up your project...\n\n");
  // A cancelled choice ends the command (a login's set-up, by contrast, lets it go on).
  auto chosen = configure_project(ctx, detect_project_root(), io,
                                  support::PromptTerminal{.cancel_ends_run = true});
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  ctx = rebuild_context(ctx, *ctx.personal_access_token, std::move(chosen->first),
                        std::move(chosen->second));
  return {};
}

}  // namespace qm::cli
