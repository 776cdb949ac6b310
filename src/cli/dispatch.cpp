#include "cli/dispatch.hpp"

#include <cstdio>

#include "cli/defaults.hpp"

namespace qm::cli {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Outcome print_version() {
  std::string line = "qm " + std::string(kVersion) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

}  // namespace

std::expected<std::optional<std::uint64_t>, CliError> disk_size_mib(
    std::optional<std::uint64_t> disk_mb, std::optional<std::uint64_t> disk_gb) {
  if (disk_mb) return disk_mb;
  if (!disk_gb) return std::optional<std::uint64_t>{};
  if (*disk_gb >= (std::uint64_t{1} << 54)) {
    return std::unexpected(CliError::usage("--disk is too large to convert to MiB"));
  }
  return std::optional<std::uint64_t>{*disk_gb * 1024};
}

std::vector<std::uint8_t> log_levels_for_service(const std::vector<std::uint8_t>& levels) {
  std::vector<std::uint8_t> out;
  out.reserve(levels.size());
  for (auto l : levels) out.push_back(static_cast<std::uint8_t>(l + 1));
  return out;
}

CliError checkpoint_needs_sandbox() {
  return CliError::usage("checkpoint requires a sandbox ID or the 'ls' subcommand");
}
CliError ssh_needs_sandbox() {
  return CliError::usage("ssh requires a sandbox ID or name, or the 'keys' subcommand");
}
CliError logs_needs_sandbox() {
  return CliError::other("logs requires a sandbox ID or the 'streams' subcommand");
}

Outcome dispatch_sbx_command(sbx::SbxCommand command, CliContext& ctx) {
  using S = sbx::SbxCommand;
  const auto* ssh = std::get_if<sbx::SshArgs>(&command.value);
  bool keys = ssh && ssh->subcommand;
  // `sbx ssh keys` needs only a credential; every other sandbox command needs a project.
  if (auto g = keys ? ensure_authenticated(ctx) : ensure_project_context(ctx); !g) return g;
  return std::visit(
      Overloaded{
          [&](const S::Ls& c) { return run_sbx_ls(ctx, c); },
          [&](const S::Describe& c) { return run_sbx_describe(ctx, c.sandbox_id); },
          [&](const S::Terminate& c) { return run_sbx_terminate(ctx, c.sandbox_ids); },
          [&](const S::Create& c) -> Outcome {
            auto disk = disk_size_mib(c.disk_mb, c.disk_gb);
            if (!disk) return std::unexpected(std::move(disk.error()));
            return run_sbx_create(ctx, c, *disk);
          },
          [&](const S::Suspend& c) { return run_sbx_suspend(ctx, c.sandbox_id, !c.no_wait); },
          [&](const S::Resume& c) { return run_sbx_resume(ctx, c.sandbox_id, !c.no_wait); },
          [&](const S::Exec& c) { return run_sbx_exec(ctx, c); },
          [&](const S::Ps& c) { return run_sbx_ps(ctx, c); },
          [&](const sbx::LogsCliArgs& c) -> Outcome {
            if (c.subcommand) {
              const auto& streams = std::get<sbx::LogsCommand::Streams>(c.subcommand->value);
              return run_logs_streams(ctx, streams.sandbox_id, streams.json);
            }
            if (!c.sandbox_id) return std::unexpected(logs_needs_sandbox());
            std::vector<std::uint8_t> levels;
            for (auto l : c.level) levels.push_back(static_cast<std::uint8_t>(l));
            return run_sbx_logs(ctx, *c.sandbox_id, log_levels_for_service(levels), c);
          },
          [&](const S::Restart& c) { return run_sbx_restart(ctx, c.sandbox_id, c.process); },
          [&](const S::Kill& c) { return run_sbx_kill(ctx, c.sandbox_id, c.process); },
          [&](const S::Cp& c) { return run_sbx_cp(ctx, c.src, c.dest); },
          [&](const S::Copy& c) { return run_sbx_copy(ctx, c); },
          [&](const sbx::SnapshotArgs& c) -> Outcome {
            if (c.subcommand) {
              return std::visit(
                  Overloaded{
                      [&](const sbx::SnapshotCommand::Ls&) { return run_snapshot_ls(ctx); },
                      [&](const sbx::SnapshotCommand::Rm& r) {
                        return run_snapshot_rm(ctx, r.snapshot_ids);
                      },
                  },
                  c.subcommand->value);
            }
            if (!c.sandbox_id) return std::unexpected(checkpoint_needs_sandbox());
            std::optional<std::string_view> type;
            if (c.checkpoint_type) type = sbx::value_text(*c.checkpoint_type);
            return run_snapshot_create(ctx, *c.sandbox_id, c.timeout, type);
          },
          [&](const sbx::PortCommand& c) {
            return std::visit(
                Overloaded{
                    [&](const sbx::PortCommand::Ls& p) { return run_port_ls(ctx, p.sandbox_id); },
                    [&](const sbx::PortCommand::Expose& p) {
                      return run_port_expose(ctx, p.sandbox_id, p.ports);
                    },
                    [&](const sbx::PortCommand::Rm& p) {
                      return run_port_rm(ctx, p.sandbox_id, p.ports);
                    },
                },
                c.value);
          },
          [&](const S::Run& c) { return run_sbx_run(ctx, c); },
          [&](const S::Name& c) { return run_sbx_name(ctx, c.sandbox_id, c.new_name); },
          [&](const sbx::SshArgs& c) -> Outcome {
            if (c.subcommand) {
              const auto& k = std::get<sbx::SshCommand::Keys>(c.subcommand->value);
              return run_ssh_keys(k.command, ctx);
            }
            if (!c.sandbox_id) return std::unexpected(ssh_needs_sandbox());
            return run_sbx_ssh(ctx, c);
          },
          [&](const sbx::PtyCommand& c) {
            return std::visit(
                Overloaded{
                    [&](const sbx::PtyCommand::Ls& p) { return run_pty_ls(ctx, p); },
                    [&](const sbx::PtyCommand::Attach& p) { return run_pty_attach(ctx, p); },
                    [&](const sbx::PtyCommand::Rm& p) { return run_pty_rm(ctx, p); },
                },
                c.value);
          },
          [&](const S::Tunnel& c) { return run_sbx_tunnel(ctx, c); },
          [&](const sbx::SbxImageCommand& c) {
            using I = sbx::SbxImageCommand;
            return std::visit(
                Overloaded{
                    [&](const I::Register& i) { return run_image_register(ctx, i); },
                    [&](const I::Create& i) -> Outcome {
                      auto disk = disk_size_mib(i.disk_mb, i.disk_gb);
                      if (!disk) return std::unexpected(std::move(disk.error()));
                      return run_image_create(ctx, i, *disk);
                    },
                    [&](const I::Import& i) { return run_image_import(ctx, i); },
                    [&](const I::Ls& i) { return run_image_ls(ctx, i); },
                    [&](const I::Describe& i) { return run_image_describe(ctx, i.name_or_id); },
                    [&](const I::Rm& i) { return run_image_rm(ctx, i.name_or_id); },
                },
                c.value);
          },
          [&](const sbx::SbxFsCommand& c) {
            using F = sbx::SbxFsCommand;
            return std::visit(Overloaded{
                                  [&](const F::Attach& f) { return run_sbx_fs_attach(ctx, f); },
                                  [&](const F::Detach& f) { return run_sbx_fs_detach(ctx, f); },
                                  [&](const F::Ls& f) { return run_sbx_fs_ls(ctx, f); },
                              },
                              c.value);
          },
      },
      command.value);
}

Outcome dispatch_app_command(AppCommand command, CliContext& ctx) {
  return std::visit(Overloaded{
                        [&](const New& c) { return create_application(c.name, c.force); },
                        [&](const Deploy& c) { return run_deploy(ctx, c.args); },
                        [&](const CronCommand& c) { return run_cron(c, ctx); },
                        [&](const ApplicationsArgs& c) { return list_applications(ctx, c); },
                    },
                    command.value);
}

Outcome dispatch_command(CliCommand command, CliContext& ctx) {
  using C = CliCommand;
  return std::visit(
      Overloaded{
          [&](const C::Version&) { return print_version(); },
          [&](const C::Login&) { return run_login(ctx); },
          [&](const Whoami& c) { return run_whoami(ctx, c.output == OutputFormat::Json); },
          [&](const Init& c) { return run_init(c.directory, c.no_confirm, ctx); },
          [&](const New& c) { return create_application(c.name, c.force); },
          [&](const Deploy& c) { return run_deploy(ctx, c.args); },
          [&](const BuildImages& c) { return build_images(c); },
          [&](const Parse& c) {
            return parse_document(c.path_or_url, c.pages, c.ignore_cache, ctx);
          },
          [&](C::App& c) { return dispatch_app_command(std::move(c.command), ctx); },
          [&](const C::Cron& c) { return run_cron(c.command, ctx); },
          [&](const C::Secrets& c) -> Outcome {
            if (auto g = ensure_project_context(ctx); !g) return g;
            return std::visit(
                Overloaded{
                    [&](const SecretsCommand::Ls&) { return list_secrets(ctx); },
                    [&](const SecretsCommand::Set& s) {
                      return set_secrets(ctx, s.secrets, s.env_file);
                    },
                    [&](const SecretsCommand::Rm& s) { return unset_secrets(ctx, s.secret_names); },
                },
                c.command.value);
          },
          [&](const C::Fs& c) -> Outcome {
            if (auto g = ensure_project_context(ctx); !g) return g;
            return std::visit(
                Overloaded{
                    [&](const FsCommand::Ls& f) { return list_file_systems(ctx, f.json); },
                    [&](const FsCommand::Create& f) {
                      return create_file_system(ctx, f.name, f.description, f.json);
                    },
                    [&](const FsCommand::Rm& f) {
                      return delete_file_system(ctx, f.file_system_id);
                    },
                },
                c.command.value);
          },
          [&](const C::SshKeys& c) -> Outcome {
            if (auto g = ensure_authenticated(ctx); !g) return g;
            return run_ssh_keys(c.command, ctx);
          },
          [&](const C::Git& c) -> Outcome {
            if (auto g = ensure_project_context(ctx); !g) return g;
            return run_git_command(c.command, ctx);
          },
          [&](const C::Ls& c) { return list_applications(ctx, c.args); },
          [&](C::Sbx& c) { return dispatch_sbx_command(std::move(c.command), ctx); },
      },
      command.value);
}

}  // namespace qm::cli
