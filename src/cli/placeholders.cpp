// Commands and grammar subtrees that are not part of this build yet. Each later piece deletes
// its own lines here when its real version lands.

#include <cstdio>

#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"

namespace qm::cli {

using support::args::Arg;

CliError not_available(std::string_view command) {
  std::string line = "'qm " + std::string(command) + "' is not available in this build\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return CliError::exit_code(1);
}

namespace {

// Until a subtree's grammar lands, its command takes any words after it.
Command accept_any_words(Command c) {
  return c.arg(Arg("words")
                   .num_args(1, SIZE_MAX)
                   .trailing_var_arg()
                   .allow_hyphen_values()
                   .hide()
                   .help("Arguments"));
}

std::vector<std::string> words_of(const Matches& m) {
  return m.get_many<std::string>("words");
}

}  // namespace

// ---- guards (authentication and project set-up) --------------------------------------------
Outcome ensure_project_context(CliContext&) {
  return {};
}
Outcome ensure_authenticated(CliContext&) {
  return {};
}

// ---- authentication and project set-up -----------------------------------------------------
Outcome run_login(CliContext&) {
  return std::unexpected(not_available("login"));
}
Outcome run_whoami(CliContext&, bool) {
  return std::unexpected(not_available("whoami"));
}
Outcome run_init(const std::optional<std::string>&, bool, CliContext&) {
  return std::unexpected(not_available("init"));
}

// ---- applications --------------------------------------------------------------------------
Outcome create_application(const std::string&, bool) {
  return std::unexpected(not_available("new"));
}
Outcome run_deploy(CliContext&, const std::vector<std::string>&) {
  return std::unexpected(not_available("deploy"));
}
Outcome build_images(const BuildImages&) {
  return std::unexpected(not_available("build-images"));
}
Command applications_args_command(Command ls) {
  return accept_any_words(std::move(ls));
}
std::expected<ApplicationsArgs, std::string> applications_subcommand_from_matches(Matches& m) {
  return ApplicationsArgs{words_of(m)};
}
Outcome list_applications(CliContext&, const ApplicationsArgs&) {
  return std::unexpected(not_available("ls"));
}

// ---- account resources and documents -------------------------------------------------------
Outcome parse_document(const std::string&, const std::optional<std::string>&, bool, CliContext&) {
  return std::unexpected(not_available("parse"));
}
Command cron_command(Command cron) {
  return accept_any_words(std::move(cron));
}
std::expected<CronCommand, std::string> cron_args_from_matches(Matches& m) {
  return CronCommand{words_of(m)};
}
Outcome run_cron(const CronCommand&, CliContext&) {
  return std::unexpected(not_available("cron"));
}
Outcome set_secrets(CliContext&, const std::vector<std::string>&,
                    const std::optional<std::filesystem::path>&) {
  return std::unexpected(not_available("secrets set"));
}
Outcome list_secrets(CliContext&) {
  return std::unexpected(not_available("secrets ls"));
}
Outcome unset_secrets(CliContext&, const std::vector<std::string>&) {
  return std::unexpected(not_available("secrets rm"));
}
Outcome list_file_systems(CliContext&, bool) {
  return std::unexpected(not_available("fs ls"));
}
Outcome create_file_system(CliContext&, const std::string&, const std::optional<std::string>&,
                           bool) {
  return std::unexpected(not_available("fs create"));
}
Outcome delete_file_system(CliContext&, const std::string&) {
  return std::unexpected(not_available("fs rm"));
}
Outcome run_ssh_keys(const SshKeysCommand& c, CliContext&) {
  const char* sub = c.value.index() == 0 ? "ls" : c.value.index() == 1 ? "add" : "rm";
  return std::unexpected(not_available(std::string("ssh-keys ") + sub));
}

// ---- git -----------------------------------------------------------------------------------
Command build_git_command(Command git) {
  return accept_any_words(std::move(git));
}
std::expected<GitCommand, std::string> git_command_from_matches(Matches& m) {
  return GitCommand{words_of(m)};
}
Outcome run_git_command(const GitCommand&, CliContext&) {
  return std::unexpected(not_available("git"));
}

// ---- sandboxes -----------------------------------------------------------------------------
std::expected<SbxInvocation, std::string> sbx_invocation_from_matches(Matches& m) {
  SbxInvocation v;
  Matches* cur = &m;
  std::optional<std::pair<std::string, Matches>> sub;
  while ((sub = cur->remove_subcommand())) {
    v.path.push_back(sub->first);
    m = std::move(sub->second);
    cur = &m;
  }
  v.words = words_of(*cur);
  return v;
}
Outcome run_sbx_command(const SbxInvocation& c, CliContext& ctx) {
  bool keys = c.path.size() >= 2 && c.path[0] == "ssh" && c.path[1] == "keys";
  if (auto g = keys ? ensure_authenticated(ctx) : ensure_project_context(ctx); !g) return g;
  std::string name = "sbx";
  for (const auto& p : c.path) name += " " + p;
  return std::unexpected(not_available(name));
}

}  // namespace qm::cli
