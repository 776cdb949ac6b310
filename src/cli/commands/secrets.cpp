#include "cli/commands/secrets.hpp"

#include <vector>

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command secrets_ls_command() {
  return Command("ls").about("List all secrets");
}
std::expected<SecretsLsOptions, std::string> read_secrets_ls(Matches&) {
  return SecretsLsOptions{};
}
Outcome run_secrets_ls(CliContext&, const SecretsLsOptions&, const Io&) {
  return std::unexpected(not_built("secrets ls"));
}

Command secrets_set_command() {
  return Command("set")
      .group(ArgGroup{"Set", {"env_file", "secrets"}})
      .arg(option("env_file", "env-file", "Path to an env file containing KEY=VALUE entries")
               .value_name("PATH")
               .value_parser(ValueParser::os_string()))
      .arg(Arg("secrets")
               .value_name("SECRETS")
               .num_args(1, SIZE_MAX)
               .help("Secret key-value pairs (KEY=VALUE)"))
      .about("Set one or more secrets (KEY=VALUE)");
}
std::expected<SecretsSetOptions, std::string> read_secrets_set(Matches& matches) {
  std::optional<std::filesystem::path> env_file;
  if (auto p = matches.get<std::string>("env_file")) env_file = std::filesystem::path(*p);
  return SecretsSetOptions{env_file, matches.get_many<std::string>("secrets")};
}
Outcome run_secrets_set(CliContext&, const SecretsSetOptions&, const Io&) {
  return std::unexpected(not_built("secrets set"));
}

Command secrets_rm_command() {
  return Command("rm")
      .group(ArgGroup{"Rm", {"secret_names"}})
      .arg(Arg("secret_names")
               .value_name("SECRET_NAMES")
               .num_args(1, SIZE_MAX)
               .required()
               .help("Secret names to unset"))
      .about("Remove one or more secrets");
}
std::expected<SecretsRmOptions, std::string> read_secrets_rm(Matches& matches) {
  return SecretsRmOptions{matches.get_many<std::string>("secret_names")};
}
Outcome run_secrets_rm(CliContext&, const SecretsRmOptions&, const Io&) {
  return std::unexpected(not_built("secrets rm"));
}

namespace {

const std::vector<CommandEntry>& secrets_commands() {
  static const std::vector<CommandEntry> list = {
      command_entry<secrets_ls_command, read_secrets_ls, run_secrets_ls>(),
      command_entry<secrets_set_command, read_secrets_set, run_secrets_set>(),
      command_entry<secrets_rm_command, read_secrets_rm, run_secrets_rm>(),
  };
  return list;
}

}  // namespace

Command secrets_command() {
  Command c = with_subcommands(group_command("secrets"), secrets_commands());
  return c.about("Manage secrets");
}

ReadResult read_secrets(Matches& matches) {
  auto command = read_subcommand(matches, secrets_commands());
  if (command) command->default_guard(Guard::Project);
  return command;
}

}  // namespace qm::cli
