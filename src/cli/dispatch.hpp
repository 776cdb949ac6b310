#pragma once

// Runs the one command of a run: its guard, the checks that belong to no single handler, then
// its handler, whose result is returned unchanged.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands_records.hpp"
#include "cli/context.hpp"
#include "cli/error.hpp"

namespace qm::cli {

using Outcome = std::expected<void, CliError>;

Outcome dispatch_command(CliCommand command, CliContext& ctx);
Outcome dispatch_app_command(AppCommand command, CliContext& ctx);

// Guards and handlers the dispatcher calls. Those not built yet live in placeholders.cpp.
Outcome ensure_project_context(CliContext& ctx);
Outcome ensure_authenticated(CliContext& ctx);

Outcome run_login(CliContext& ctx);
Outcome run_whoami(CliContext& ctx, bool json);
Outcome run_init(const std::optional<std::string>& directory, bool no_confirm, CliContext& ctx);
Outcome create_application(const std::string& name, bool force);
Outcome run_deploy(CliContext& ctx, const std::vector<std::string>& args);
Outcome build_images(const BuildImages& args);
Outcome parse_document(const std::string& path_or_url, const std::optional<std::string>& pages,
                       bool ignore_cache, CliContext& ctx);
Outcome run_cron(const CronCommand& command, CliContext& ctx);
Outcome set_secrets(CliContext& ctx, const std::vector<std::string>& secrets,
                    const std::optional<std::filesystem::path>& env_file);
Outcome list_secrets(CliContext& ctx);
Outcome unset_secrets(CliContext& ctx, const std::vector<std::string>& names);
Outcome list_file_systems(CliContext& ctx, bool json);
Outcome create_file_system(CliContext& ctx, const std::string& name,
                           const std::optional<std::string>& description, bool json);
Outcome delete_file_system(CliContext& ctx, const std::string& file_system_id);
Outcome run_ssh_keys(const SshKeysCommand& command, CliContext& ctx);
Outcome run_git_command(const GitCommand& command, CliContext& ctx);
Outcome list_applications(CliContext& ctx, const ApplicationsArgs& args);
Outcome run_sbx_command(const SbxInvocation& command, CliContext& ctx);

// For a command whose handler is not in this build: says so on standard error and ends the
// run with status 1.
CliError not_available(std::string_view command);

}  // namespace qm::cli
