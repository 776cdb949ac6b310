#pragma once

// Runs the one command of a run: its guard, the checks that belong to no single handler, then
// its handler, whose result is returned unchanged.

#include <cstdint>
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

Outcome dispatch_sbx_command(sbx::SbxCommand command, CliContext& ctx);
Outcome run_sbx_ls(const CliContext& ctx, const sbx::SbxCommand::Ls& args);
Outcome run_sbx_describe(const CliContext& ctx, std::string_view sandbox_id);
Outcome run_sbx_terminate(const CliContext& ctx, const std::vector<std::string>& sandbox_ids);
Outcome run_sbx_create(const CliContext& ctx, const sbx::SbxCommand::Create& args,
                       std::optional<std::uint64_t> disk_mib);
Outcome run_sbx_suspend(const CliContext& ctx, std::string_view sandbox_id, bool wait);
Outcome run_sbx_resume(const CliContext& ctx, std::string_view sandbox_id, bool wait);
Outcome run_sbx_exec(const CliContext& ctx, const sbx::SbxCommand::Exec& args);
Outcome run_sbx_ps(const CliContext& ctx, const sbx::SbxCommand::Ps& args);
Outcome run_logs_streams(const CliContext& ctx, std::string_view sandbox_id, bool json);
Outcome run_sbx_logs(const CliContext& ctx, std::string_view sandbox_id,
                     const std::vector<std::uint8_t>& levels, const sbx::LogsCliArgs& args);
Outcome run_sbx_restart(const CliContext& ctx, std::string_view sandbox_id,
                        std::string_view process);
Outcome run_sbx_kill(const CliContext& ctx, std::string_view sandbox_id, std::string_view process);
Outcome run_sbx_cp(const CliContext& ctx, std::string_view src, std::string_view dest);
Outcome run_sbx_copy(const CliContext& ctx, const sbx::SbxCommand::Copy& args);
Outcome run_snapshot_create(const CliContext& ctx, std::string_view sandbox_id, double timeout,
                            std::optional<std::string_view> checkpoint_type);
Outcome run_snapshot_ls(const CliContext& ctx);
Outcome run_snapshot_rm(const CliContext& ctx, const std::vector<std::string>& snapshot_ids);
Outcome run_port_ls(const CliContext& ctx, std::string_view sandbox_id);
Outcome run_port_expose(const CliContext& ctx, std::string_view sandbox_id,
                        const std::vector<std::uint16_t>& ports);
Outcome run_port_rm(const CliContext& ctx, std::string_view sandbox_id,
                    const std::vector<std::uint16_t>& ports);
Outcome run_sbx_run(const CliContext& ctx, const sbx::SbxCommand::Run& args);
Outcome run_sbx_name(const CliContext& ctx, std::string_view sandbox_id, std::string_view new_name);
// `args.sandbox_id` is present.
Outcome run_sbx_ssh(const CliContext& ctx, const sbx::SshArgs& args);
Outcome run_pty_ls(const CliContext& ctx, const sbx::PtyCommand::Ls& args);
Outcome run_pty_attach(const CliContext& ctx, const sbx::PtyCommand::Attach& args);
Outcome run_pty_rm(const CliContext& ctx, const sbx::PtyCommand::Rm& args);
Outcome run_sbx_tunnel(const CliContext& ctx, const sbx::SbxCommand::Tunnel& args);
Outcome run_image_register(const CliContext& ctx, const sbx::SbxImageCommand::Register& args);
Outcome run_image_create(const CliContext& ctx, const sbx::SbxImageCommand::Create& args,
                         std::optional<std::uint64_t> disk_mib);
Outcome run_image_import(const CliContext& ctx, const sbx::SbxImageCommand::Import& args);
Outcome run_image_ls(const CliContext& ctx, const sbx::SbxImageCommand::Ls& args);
Outcome run_image_describe(const CliContext& ctx, std::string_view name_or_id);
Outcome run_image_rm(const CliContext& ctx, std::string_view name_or_id);
Outcome run_sbx_fs_attach(const CliContext& ctx, const sbx::SbxFsCommand::Attach& args);
Outcome run_sbx_fs_detach(const CliContext& ctx, const sbx::SbxFsCommand::Detach& args);
Outcome run_sbx_fs_ls(const CliContext& ctx, const sbx::SbxFsCommand::Ls& args);

// Checks and conversions of the sandbox commands that belong to no single handler.

// The disk size in MiB: --disk_mb as given, else --disk in GB counted as 1024 MiB (refused
// when that would not fit in 64 bits), else none.
std::expected<std::optional<std::uint64_t>, CliError> disk_size_mib(
    std::optional<std::uint64_t> disk_mb, std::optional<std::uint64_t> disk_gb);
// Log levels as the log service numbers them: one more than their position in the list of
// level names.
std::vector<std::uint8_t> log_levels_for_service(const std::vector<std::uint8_t>& levels);
CliError checkpoint_needs_sandbox();  // `sbx checkpoint` with neither a sandbox nor ls/rm
CliError ssh_needs_sandbox();         // `sbx ssh` with neither a sandbox nor keys
CliError logs_needs_sandbox();        // `sbx logs` with neither a sandbox nor streams

// For a command whose handler is not in this build: says so on standard error and ends the
// run with status 1.
CliError not_available(std::string_view command);

}  // namespace qm::cli
