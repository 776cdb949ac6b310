#include "cli/grammar.hpp"

#include "cli/commands/sbx/grammar.hpp"
#include "cli/defaults.hpp"

namespace qm::cli {

using support::args::Arg;
using support::args::ArgAction;
using support::args::ArgGroup;
using support::args::ParseStop;
using support::args::ValueParser;

namespace {

constexpr std::string_view kAfterHelp =
    "Authentication:\n"
    "  Use --api-key or QUILLMARSH_API_KEY for API key authentication\n"
    "  Use --pat or QUILLMARSH_PAT for Personal Access Token authentication\n"
    "  Use 'qm login' to obtain a PAT interactively";

Arg text_option(std::string id, std::string long_name, char short_name, std::string help) {
  Arg a(std::move(id));
  a.long_name(std::move(long_name)).help(std::move(help));
  if (short_name) a.short_name(short_name);
  return a;
}

Arg switch_option(std::string id, std::string long_name, char short_name, std::string help) {
  Arg a = text_option(std::move(id), std::move(long_name), short_name, std::move(help));
  a.action(ArgAction::SetTrue);
  return a;
}

// A command group: a subcommand is needed, and alone it prints its help as a usage error.
// A subtree still to come has no subcommands yet and takes any words instead.
Command& group_settings(Command& c) {
  if (!c.subcommands().empty()) c.subcommand_required();
  return c.arg_required_else_help();
}

Command new_command() {
  Command c("new");
  c.group(ArgGroup{"New", {"name", "force"}})
      .arg(Arg("name").value_name("NAME").required().help("Application name"))
      .arg(switch_option("force", "force", 'f', "Overwrite existing files"));
  return c.about("Create a new Quillmarsh application");
}

Command deploy_command() {
  Command c("deploy");
  c.group(ArgGroup{"Deploy", {"args"}})
      .arg(Arg("args")
               .value_name("ARGS")
               .num_args(1, SIZE_MAX)
               .trailing_var_arg()
               .allow_hyphen_values()
               .help("Arguments passed to the deploy Python module (use --build-env KEY=VALUE to "
                     "inject ENV directives into generated Dockerfiles)"));
  return c.about("Deploy applications to Quillmarsh Cloud");
}

Command cron_group() {
  Command c = cron_command(Command("cron"));
  c.about("Manage cron schedules for applications");
  return group_settings(c);
}

Command ls_command() {
  Command c = applications_args_command(Command("ls"));
  return c.about("List applications");
}

Command build_images_command() {
  Command c("build-images");
  c.group(ArgGroup{"BuildImages",
                   {"application_file_path", "repository", "tag", "image_name", "stage", "template",
                    "push", "build_envs"}})
      .arg(Arg("application_file_path")
               .value_name("APPLICATION_FILE_PATH")
               .required()
               .help("Path to the application .py file"))
      .arg(text_option("repository", "repository", 'r',
                       "Remote registry to push images to (e.g. ghcr.io/my-org or "
                       "123456789012.dkr.ecr.us-east-1.amazonaws.com/my-repo)"))
      .arg(text_option("tag", "tag", 't',
                       "Tag to use for built images (overrides the tag defined in the image)"))
      .arg(text_option("image_name", "image-name", 'i', "Build only the image with this name"))
      .arg(text_option("stage", "stage", 's',
                       "Name for the build stage added to the FROM directive as AS <stage> "
                       "(default: quillmarsh-image)")
               .default_value("quillmarsh-image"))
      .arg(text_option("template", "template", 'T',
                       "Path to a Jinja2 template file for the Dockerfile; the variable "
                       "`quillmarsh_image` is set to the generated Dockerfile"))
      .arg(switch_option("push", "push", 'p', "Push built images to the registry after building"))
      .arg(text_option("build_envs", "build-env", 'e',
                       "Environment variable to inject into the generated Dockerfile as an ENV "
                       "directive (KEY=VALUE, repeatable)")
               .value_name("KEY=VALUE")
               .action(ArgAction::Append));
  return c.about("Build Docker images for applications defined in an application file");
}

Command parse_command() {
  Command c("parse");
  c.group(ArgGroup{"Parse", {"path_or_url", "pages", "ignore_cache"}})
      .arg(Arg("path_or_url")
               .value_name("PATH_OR_URL")
               .required()
               .help("Local file path or HTTP/HTTPS URL"))
      .arg(text_option("pages", "pages", 'p',
                       "Pages to parse, e.g. '1', '1-5', or '1,2,10'. Default: all pages"))
      .arg(switch_option("ignore_cache", "ignore-cache", 'I',
                         "Ignore local cache and re-parse the document"));
  return c.about("Parse a document and print markdown");
}

Command app_command() {
  Command c("app");
  c.subcommand(new_command());
  c.subcommand(deploy_command());
  c.subcommand(cron_group());
  c.subcommand(ls_command());
  c.about("Manage Veldrun applications").alias("apps").alias("veldrun");
  return group_settings(c);
}

Command secrets_command() {
  Command c("secrets");
  c.subcommand(Command("ls").about("List all secrets"));
  c.subcommand(Command("set")
                   .group(ArgGroup{"Set", {"env_file", "secrets"}})
                   .arg(text_option("env_file", "env-file", 0,
                                    "Path to an env file containing KEY=VALUE entries")
                            .value_name("PATH")
                            .value_parser(ValueParser::os_string()))
                   .arg(Arg("secrets")
                            .value_name("SECRETS")
                            .num_args(1, SIZE_MAX)
                            .help("Secret key-value pairs (KEY=VALUE)"))
                   .about("Set one or more secrets (KEY=VALUE)"));
  c.subcommand(Command("rm")
                   .group(ArgGroup{"Rm", {"secret_names"}})
                   .arg(Arg("secret_names")
                            .value_name("SECRET_NAMES")
                            .num_args(1, SIZE_MAX)
                            .required()
                            .help("Secret names to unset"))
                   .about("Remove one or more secrets"));
  c.about("Manage secrets");
  return group_settings(c);
}

Command fs_command() {
  Command c("fs");
  c.subcommand(Command("create")
                   .group(ArgGroup{"Create", {"name", "description", "json"}})
                   .arg(text_option("name", "name", 'n', "File system name").required())
                   .arg(text_option("description", "description", 'd',
                                    "Optional human-readable description"))
                   .arg(switch_option("json", "json", 0, "Print the created file system as JSON"))
                   .about("Register a new file system"));
  c.subcommand(Command("ls")
                   .group(ArgGroup{"Ls", {"json"}})
                   .arg(switch_option("json", "json", 0, "Print file systems as JSON"))
                   .about("List registered file systems"));
  c.subcommand(Command("rm")
                   .group(ArgGroup{"Rm", {"file_system_id"}})
                   .arg(Arg("file_system_id")
                            .value_name("FILE_SYSTEM_ID")
                            .required()
                            .help("File system id (e.g. `file_system_...`)"))
                   .about("Delete a file system by id"));
  c.about("Manage Quillmarsh Filesystems");
  return group_settings(c);
}

// ---- reading ----------------------------------------------------------------------------

template <typename T>
using Read = std::expected<T, std::string>;

std::optional<std::string> optional_text(const Matches& m, std::string_view id) {
  return m.get<std::string>(id);
}

Read<New> read_new(Matches& m) {
  auto name = m.required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  return New{std::move(*name), m.flag("force")};
}

Deploy read_deploy(Matches& m) {
  return Deploy{m.get_many<std::string>("args")};
}

Read<AppCommand> read_app(Matches& m) {
  auto sub = m.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, sm] = *sub;
  if (name == "new") {
    auto v = read_new(sm);
    if (!v) return std::unexpected(v.error());
    return AppCommand{std::move(*v)};
  }
  if (name == "deploy") return AppCommand{read_deploy(sm)};
  if (name == "cron") {
    auto v = cron_args_from_matches(sm);
    if (!v) return std::unexpected(v.error());
    return AppCommand{std::move(*v)};
  }
  if (name == "ls") {
    auto v = applications_subcommand_from_matches(sm);
    if (!v) return std::unexpected(v.error());
    return AppCommand{std::move(*v)};
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

Read<SecretsCommand> read_secrets(Matches& m) {
  auto sub = m.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, sm] = *sub;
  if (name == "ls") return SecretsCommand{SecretsCommand::Ls{}};
  if (name == "set") {
    std::optional<std::filesystem::path> env_file;
    if (auto p = sm.get<std::string>("env_file")) env_file = std::filesystem::path(*p);
    return SecretsCommand{SecretsCommand::Set{env_file, sm.get_many<std::string>("secrets")}};
  }
  if (name == "rm") {
    return SecretsCommand{SecretsCommand::Rm{sm.get_many<std::string>("secret_names")}};
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

Read<FsCommand> fs_args_from_matches(Matches& m) {
  auto sub = m.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, sm] = *sub;
  if (name == "create") {
    auto fs_name = sm.required<std::string>("name");
    if (!fs_name) return std::unexpected(fs_name.error());
    return FsCommand{
        FsCommand::Create{std::move(*fs_name), optional_text(sm, "description"), sm.flag("json")}};
  }
  if (name == "ls") return FsCommand{FsCommand::Ls{sm.flag("json")}};
  if (name == "rm") {
    auto id = sm.required<std::string>("file_system_id");
    if (!id) return std::unexpected(id.error());
    return FsCommand{FsCommand::Rm{std::move(*id)}};
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

Read<CliCommand> read_command(const std::string& name, Matches& m) {
  using C = CliCommand;
  auto wrap = [](auto r) -> Read<CliCommand> {
    if (!r) return std::unexpected(r.error());
    return CliCommand{std::move(*r)};
  };
  if (name == "version") return C{C::Version{}};
  if (name == "login") return C{C::Login{}};
  if (name == "whoami") {
    auto output = m.required<std::size_t>("output");
    if (!output) return std::unexpected(output.error());
    return C{Whoami{static_cast<OutputFormat>(*output)}};
  }
  if (name == "init") return C{Init{optional_text(m, "directory"), m.flag("no_confirm")}};
  if (name == "new") return wrap(read_new(m));
  if (name == "deploy") return C{read_deploy(m)};
  if (name == "build-images") {
    auto path = m.required<std::string>("application_file_path");
    if (!path) return std::unexpected(path.error());
    auto stage = m.required<std::string>("stage");
    if (!stage) return std::unexpected(stage.error());
    return C{BuildImages{std::move(*path), optional_text(m, "repository"), optional_text(m, "tag"),
                         optional_text(m, "image_name"), std::move(*stage),
                         optional_text(m, "template"), m.flag("push"),
                         m.get_many<std::string>("build_envs")}};
  }
  if (name == "parse") {
    auto path = m.required<std::string>("path_or_url");
    if (!path) return std::unexpected(path.error());
    return C{Parse{std::move(*path), optional_text(m, "pages"), m.flag("ignore_cache")}};
  }
  if (name == "app") {
    auto v = read_app(m);
    if (!v) return std::unexpected(v.error());
    return C{C::App{std::move(*v)}};
  }
  if (name == "cron") {
    auto v = cron_args_from_matches(m);
    if (!v) return std::unexpected(v.error());
    return C{C::Cron{std::move(*v)}};
  }
  if (name == "secrets") {
    auto v = read_secrets(m);
    if (!v) return std::unexpected(v.error());
    return C{C::Secrets{std::move(*v)}};
  }
  if (name == "fs") {
    auto v = fs_args_from_matches(m);
    if (!v) return std::unexpected(v.error());
    return C{C::Fs{std::move(*v)}};
  }
  if (name == "ssh-keys") {
    auto v = ssh_keys_args_from_matches(m);
    if (!v) return std::unexpected(v.error());
    return C{C::SshKeys{std::move(*v)}};
  }
  if (name == "git") {
    auto v = git_command_from_matches(m);
    if (!v) return std::unexpected(v.error());
    return C{C::Git{std::move(*v)}};
  }
  if (name == "ls") {
    auto v = applications_subcommand_from_matches(m);
    if (!v) return std::unexpected(v.error());
    return C{C::Ls{std::move(*v)}};
  }
  if (name == "sbx") {
    auto v = sbx::sbx_args_from_matches(m);
    if (!v) return std::unexpected(v.error());
    return C{C::Sbx{std::move(*v)}};
  }
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

}  // namespace

Command top_level_commands(Command root) {
  root.subcommand(Command("version").about("Print the CLI version"));
  root.subcommand(Command("login").about("Login to QuillMarsh"));
  root.subcommand(Command("whoami")
                      .group(ArgGroup{"Whoami", {"output"}})
                      .arg(text_option("output", "output", 'o', "Output format")
                               .value_parser(output_format_value())
                               .default_value("text"))
                      .about("Print authentication status")
                      .alias("info"));
  root.subcommand(Command("init")
                      .group(ArgGroup{"Init", {"directory", "no_confirm"}})
                      .arg(text_option("directory", "directory", 'd',
                                       "Project directory (default: auto-detect)"))
                      .arg(switch_option("no_confirm", "no-confirm", 'y',
                                         "Skip confirmation of detected project directory"))
                      .about("Initialize QuillMarsh configuration for this project"));
  root.subcommand(new_command().hide());
  root.subcommand(deploy_command().hide());
  root.subcommand(build_images_command().hide());
  root.subcommand(parse_command().hide());
  root.subcommand(app_command());
  root.subcommand(cron_group().hide());
  root.subcommand(secrets_command());
  root.subcommand(fs_command());
  {
    Command keys = ssh_keys_command(Command("ssh-keys"));
    keys.about("Manage SSH public keys for sandbox SSH access").alias("ssh-key").hide();
    root.subcommand(group_settings(keys));
  }
  {
    Command git = build_git_command(Command("git"));
    git.about("Manage Artifact Storage Git repositories");
    root.subcommand(group_settings(git));
  }
  root.subcommand(ls_command().hide());
  root.subcommand(sbx::build_sbx_command());
  return root;
}

Command root_command() {
  Command root("qm");
  root.group(ArgGroup{"Cli",
                      {"debug", "api_url", "cloud_url", "api_key", "personal_access_token",
                       "namespace", "organization", "project"}});
  root.arg(switch_option("debug", "debug", 0, "Show detailed error information and stack traces")
               .env("QUILLMARSH_DEBUG"));
  root.arg(text_option("api_url", "api-url", 0, "The QuillMarsh API server URL")
               .env("QUILLMARSH_API_URL"));
  root.arg(text_option("cloud_url", "cloud-url", 0, "The Quillmarsh Cloud URL")
               .env("QUILLMARSH_CLOUD_URL"));
  // Secrets never appear in help, not even the value of their variable.
  root.arg(text_option("api_key", "api-key", 0, "The Quillmarsh API key")
               .env("QUILLMARSH_API_KEY")
               .hide_env_values());
  root.arg(text_option("personal_access_token", "pat", 0, "The Quillmarsh Personal Access Token")
               .value_name("PERSONAL_ACCESS_TOKEN")
               .env("QUILLMARSH_PAT")
               .hide_env_values());
  root.arg(
      text_option("namespace", "namespace", 0, "The namespace to use").env("DOVECRAG_NAMESPACE"));
  root.arg(text_option("organization", "organization", 0, "The organization ID to use")
               .env("QUILLMARSH_ORGANIZATION_ID"));
  root.arg(
      text_option("project", "project", 0, "The project ID to use").env("QUILLMARSH_PROJECT_ID"));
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
  if (auto sub = m.remove_subcommand()) {
    auto command = read_command(sub->first, sub->second);
    if (!command) return std::unexpected(command.error());
    cli.command = std::move(*command);
  }
  return cli;
}

std::expected<Cli, ParseStop> parse_cli_words(std::span<const std::string> words,
                                              const support::args::EnvLookup& env) {
  auto matches = support::args::parse(root_command(), words, env);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = read_cli(*matches);
  if (!cli) return std::unexpected(support::args::usage_error(root_command(), cli.error()));
  return std::move(*cli);
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  auto cli = parse_cli_words(words);
  if (!cli) support::args::exit_with(cli.error());
  return std::move(*cli);
}

}  // namespace qm::cli
