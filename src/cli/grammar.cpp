/*
 * Declares the global options and top-level commands of `qm` and turns the process arguments into
 * a `Cli` record. parse_cli collects the words, parse_cli_words matches them against root_command,
 * and read_cli copies the matches into the record. The string ids given to the options are the
 * only link between declaring and reading, so both sides must spell them alike. top_level_list
 * serves both sides too: it supplies the subcommands of the root and later the reader for the one
 * that was matched.
 */
#include "cli/grammar.hpp"

#include "cli/commands/app.hpp"
#include "cli/commands/build_images.hpp"
#include "cli/commands/cron.hpp"
#include "cli/commands/deploy.hpp"
#include "cli/commands/fs.hpp"
#include "cli/commands/git/dispatch.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/login.hpp"
#include "cli/commands/ls.hpp"
#include "cli/commands/new.hpp"
#include "cli/commands/parse.hpp"
#include "cli/commands/sbx/dispatch.hpp"
#include "cli/commands/secrets.hpp"
#include "cli/commands/ssh_keys.hpp"
#include "cli/commands/version.hpp"
#include "cli/commands/whoami.hpp"
#include "cli/defaults.hpp"

namespace qm::cli {

using support::args::Arg;
using support::args::ArgAction;
using support::args::ArgGroup;
using support::args::ParseStop;

namespace {

// The option and variable names in this text are written out by hand; renaming one in root_command
// means changing it here as well.
constexpr std::string_view kAfterHelp =
    "Authentication:\n"
    "  Use --api-key or QUILLMARSH_API_KEY for API key authentication\n"
    "  Use --pat or QUILLMARSH_PAT for Personal Access Token authentication\n"
    "  Use 'qm login' to obtain a PAT interactively";

// Absence is no error here: an option without a matched value leaves its field empty, and the code
// that uses the record decides whether it was needed.
std::optional<std::string> optional_text(const Matches& m, std::string_view id) {
  return m.get<std::string>(id);
}

}  // namespace

// The top-level commands, in help order. Each carries its name, so a run builds the grammar
// of its own command only.
const std::vector<CommandEntry>& top_level_list() {
  // Built once, on the first call, and shared by reference afterwards. Entries made with
  // command_entry bind a build, a read and a run function; those made with CommandEntry{...} pass
  // only the first two. A hidden entry stays in the list, so read_cli still hands it to
  // read_subcommand like the others.
  static const std::vector<CommandEntry> list = {
      command_entry<version_command, read_version, run_version>().named("version"),
      command_entry<login_command, read_login, run_login>().named("login"),
      command_entry<whoami_command, read_whoami, run_whoami>().named("whoami"),
      command_entry<init_command, read_init, run_init>().named("init"),
      command_entry<new_command, read_new, run_new>().named("new").hide(),
      command_entry<deploy_command, read_deploy, run_deploy>().named("deploy").hide(),
      command_entry<build_images_command, read_build_images, run_build_images>()
          .named("build-images")
          .hide(),
      command_entry<parse_command, read_parse, run_parse>().named("parse").hide(),
      CommandEntry{app_command, read_app}.named("app"),
      CommandEntry{cron_command, read_cron}.named("cron").hide(),
      CommandEntry{secrets_command, read_secrets}.named("secrets"),
      CommandEntry{fs_command, read_fs}.named("fs"),
      CommandEntry{ssh_keys_command, read_ssh_keys}.named("ssh-keys").hide(),
      CommandEntry{git::git_command, git::read_git}.named("git"),
      command_entry<ls_command, read_ls, run_ls>().named("ls").hide(),
      CommandEntry{sbx::sbx_command, sbx::read_sbx}.named("sbx"),
  };
  return list;
}

namespace {

// The chain works on a temporary Arg; std::move lets the returned value take over its contents
// before that temporary ends.
Arg text_option(std::string id, std::string long_name, std::string help) {
  return std::move(Arg(std::move(id)).long_name(std::move(long_name)).help(std::move(help)));
}

}  // namespace

Command top_level_commands(Command root) {
  return with_subcommands(std::move(root), top_level_list());
}

Command root_command() {
  Command root("qm");
  // The group lists the ids of the global options declared below. A new global option needs its id
  // here, its own declaration, a field in Cli and a line in read_cli.
  root.group(ArgGroup{"Cli",
                      {"debug", "api_url", "cloud_url", "api_key", "personal_access_token",
                       "namespace", "organization", "project"}});
  // The one global option that takes no value on the command line, which is why read_cli reads it
  // with flag() and the others as text.
  root.arg(text_option("debug", "debug", "Show detailed error information")
               .action(ArgAction::SetTrue)
               .env("QUILLMARSH_DEBUG"));
  root.arg(
      text_option("api_url", "api-url", "The QuillMarsh API server URL").env("QUILLMARSH_API_URL"));
  root.arg(text_option("cloud_url", "cloud-url", "The Quillmarsh Cloud URL")
               .env("QUILLMARSH_CLOUD_URL"));
  // Secrets never appear in help, not even the value of their variable.
  root.arg(text_option("api_key", "api-key", "The Quillmarsh API key")
               .env("QUILLMARSH_API_KEY")
               .hide_env_values());
  root.arg(text_option("personal_access_token", "pat", "The Quillmarsh Personal Access Token")
               .value_name("PERSONAL_ACCESS_TOKEN")
               .env("QUILLMARSH_PAT")
               .hide_env_values());
  root.arg(text_option("namespace", "namespace", "The namespace to use").env("DOVECRAG_NAMESPACE"));
  root.arg(text_option("organization", "organization", "The organization ID to use")
               .env("QUILLMARSH_ORGANIZATION_ID"));
  root.arg(text_option("project", "project", "The project ID to use").env("QUILLMARSH_PROJECT_ID"));
  // The root is moved into the call and comes back with the commands attached, so the result must
  // be assigned before the settings below are applied.
  root = top_level_commands(std::move(root));
  root.version(std::string(kVersion))
      .about("Quillmarsh CLI v" + std::string(kVersion))
      .infer_subcommands()
      .after_help(std::string(kAfterHelp));
  return root;
}

std::expected<Cli, std::string> read_cli(Matches& m) {
  Cli cli;
  cli.debug = m.flag("debug");
  cli.api_url = optional_text(m, "api_url");
  cli.cloud_url = optional_text(m, "cloud_url");
  cli.api_key = optional_text(m, "api_key");
  cli.personal_access_token = optional_text(m, "personal_access_token");
  cli.namespace_ = optional_text(m, "namespace");
  cli.organization = optional_text(m, "organization");
  cli.project = optional_text(m, "project");
  // A missing subcommand is not a failure at this point: if only --debug was matched, the record
  // has debug set and command empty, and the caller has to test for that.
  if (m.subcommand_name()) {
    auto command = read_subcommand(m, top_level_list());
    if (!command) return std::unexpected(command.error());
    cli.command = std::move(*command);
  }
  return cli;
}

std::expected<Cli, ParseStop> parse_cli_words(std::span<const std::string> words,
                                              const support::args::EnvLookup& env) {
  // The stop passes through unchanged, so help and version requests leave by the same path as
  // usage errors.
  auto matches = support::args::parse(root_command(), words, env);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = read_cli(*matches);
  // read_cli reports plain text, which is turned into a usage error here so that callers handle
  // one kind of stop. The root is built anew because the first one was handed to the parser as a
  // temporary.
  if (!cli) return std::unexpected(support::args::usage_error(root_command(), cli.error()));
  return std::move(*cli);
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> words;
  // Starts at 1 to skip the program path: `qm login` has argc 2 and gives the single word "login",
  // while a bare `qm` gives an empty list.
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  auto cli = parse_cli_words(words);
  // The dereference below relies on exit_with not returning.
  if (!cli) support::args::exit_with(cli.error());
  return std::move(*cli);
}

}  // namespace qm::cli
