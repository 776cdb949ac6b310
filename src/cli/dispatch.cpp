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
          [&](const C::Sbx& c) { return run_sbx_command(c.command, ctx); },
      },
      command.value);
}

}  // namespace qm::cli
