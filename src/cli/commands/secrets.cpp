#include "cli/commands/secrets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "cli/auth/context.hpp"
#include "cli/defaults.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"
#include "sdk/secrets.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/text/env_file.hpp"

namespace qm::cli {

using namespace grammar;
using sdk::SdkError;
using sdk::secrets::Secret;
using sdk::secrets::SecretInput;

namespace {

constexpr std::string_view kAuthenticationFailed =
    "authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.";
constexpr std::string_view kPermissionDenied =
    "permission denied. set QUILLMARSH_API_KEY with required permissions, or run 'qm init'.";

CliError map_fetch_error(sdk::ListError error) {
  if (const auto* stopped = error.stopped()) return CliError::other(stopped->text());
  SdkError e = std::move(std::get<SdkError>(error.value));
  if (e.is<SdkError::Authentication>()) return CliError::auth(std::string(kAuthenticationFailed));
  if (e.is<SdkError::Authorization>()) return CliError::auth(std::string(kPermissionDenied));
  if (const auto* s = e.get_if<SdkError::ServerError>()) {
    return CliError::auth(
        fmt::format("failed to fetch secrets (HTTP {})", sdk::http_status_text(s->status)));
  }
  return CliError(std::move(e));
}

CliError map_set_error(SdkError e) {
  if (e.is<SdkError::Authentication>()) return CliError::auth(std::string(kAuthenticationFailed));
  if (e.is<SdkError::Authorization>()) return CliError::auth(std::string(kPermissionDenied));
  if (const auto* s = e.get_if<SdkError::ServerError>()) {
    if (s->status >= 400 && s->status <= 499) {
      return CliError::usage(fmt::format("could not set secrets: {}", error_body_message(*s)));
    }
    return CliError::other(fmt::format("server error ({}) while setting secrets", s->status));
  }
  return CliError(std::move(e));
}

CliError map_unset_error(SdkError e) {
  if (e.is<SdkError::Authentication>()) return CliError::auth(std::string(kAuthenticationFailed));
  if (e.is<SdkError::Authorization>()) return CliError::auth(std::string(kPermissionDenied));
  return CliError(std::move(e));
}

std::string count_line(std::size_t n, std::string_view what) {
  return n == 1 ? fmt::format("1 secret{}\n", what) : fmt::format("{} secrets{}\n", n, what);
}

}  // namespace

std::expected<std::pair<std::string, std::string>, CliError> require_org_and_project(
    const CliContext& context) {
  if (!context.organization) {
    return std::unexpected(CliError::auth("missing organization ID; run `qm init`"));
  }
  if (!context.project) return std::unexpected(CliError::auth("missing project ID; run `qm init`"));
  return std::pair{*context.organization, *context.project};
}

std::expected<std::vector<Secret>, CliError> fetch_secrets(const CliContext& context,
                                                           std::size_t* row_limit) {
  auto ids = require_org_and_project(context);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  const ReplyMeter meter(client->http_client);
  auto all = sdk::secrets::list_all_secrets(*client, ids->first, ids->second);
  if (!all) return std::unexpected(map_fetch_error(std::move(all.error())));
  if (row_limit != nullptr) *row_limit = meter.limit();
  return std::move(*all);
}

std::expected<std::vector<SecretInput>, CliError> secret_pairs(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& env_file) {
  std::vector<std::string> entries;
  if (env_file) {
    auto failed = [&](const std::string& reason) {
      return std::unexpected(CliError::usage(
          fmt::format("failed to read env file {}: {}", env_file->string(), reason)));
    };
    // Named by the user: a pipe (`<(...)`, /dev/stdin) keeps a secret off the disk.
    auto text = support::read_text_file(*env_file, kEnvFileLimit, {.pipes = true});
    if (!text) return failed(text.error().text());
    auto values = support::parse_env_file(*text);
    if (!values) return failed(values.error().text());
    for (const auto& [name, value] : *values) entries.push_back(fmt::format("{}={}", name, value));
    std::ranges::sort(entries);
  }
  entries.insert(entries.end(), args.begin(), args.end());
  if (entries.empty()) {
    return std::unexpected(
        CliError::usage("provide at least one secret as KEY=VALUE or pass --env-file"));
  }
  std::vector<SecretInput> pairs;
  std::set<std::string, std::less<>> names;
  for (const auto& entry : entries) {
    // The entry is never repeated in a message: without a "=" it may well be the value alone,
    // and what follows a "=" is the secret.
    auto eq = entry.find('=');
    if (eq == std::string::npos)
      return std::unexpected(CliError::usage("invalid secret format, missing '='"));
    std::string name = entry.substr(0, eq);
    if (name.empty())
      return std::unexpected(CliError::usage("invalid secret format, missing name"));
    // A NUL byte would cut the name short wherever it is used as a C string.
    if (name.find('\0') != std::string::npos) {
      return std::unexpected(CliError::usage("invalid secret name, NUL bytes are not allowed"));
    }
    if (name.find(' ') != std::string::npos) {
      return std::unexpected(
          CliError::usage(fmt::format("invalid secret name {}, spaces are not allowed", name)));
    }
    if (!names.insert(name).second) {
      return std::unexpected(CliError::usage(fmt::format("duplicate secret name: {}", name)));
    }
    pairs.push_back({std::move(name), entry.substr(eq + 1)});
  }
  return pairs;
}

std::expected<std::string, CliError> render_secrets(const std::vector<Secret>& secrets,
                                                    std::size_t limit) {
  if (secrets.empty()) return "no secrets found\n";
  ReplyTable table({"Name", "Created At"}, limit, "failed to list secrets");
  auto rows = table.add_rows(secrets, [](const Secret& s) {
    return std::vector<std::string>{s.name, s.created_at};
  });
  if (!rows) return std::unexpected(rows.error());
  return table.text(count_line(secrets.size(), ""));
}

Command secrets_ls_command() {
  return Command("ls").about("List all secrets");
}
std::expected<SecretsLsOptions, std::string> read_secrets_ls(Matches&) {
  return SecretsLsOptions{};
}
Outcome run_secrets_ls(CliContext& context, const SecretsLsOptions&, const Io& io) {
  std::size_t limit = 0;
  auto secrets = fetch_secrets(context, &limit);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto text = render_secrets(*secrets, limit);
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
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
Outcome run_secrets_set(CliContext& context, const SecretsSetOptions& options, const Io& io) {
  auto pairs = secret_pairs(options.secrets, options.env_file);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  auto ids = require_org_and_project(context);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const std::size_t count = pairs->size();
  auto request = sdk::secrets::UpsertSecretsRequestBuilder()
                     .organization_id(ids->first)
                     .project_id(ids->second)
                     .secrets({sdk::secrets::SecretsPayload::Multiple{std::move(*pairs)}})
                     .build();
  if (!request) return std::unexpected(CliError::usage(request.error().text()));
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto stored = sdk::secrets::upsert_secrets(*client, *request);
  if (!stored) return std::unexpected(map_set_error(std::move(stored.error())));
  return io.print(count_line(count, " set"));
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
Outcome run_secrets_rm(CliContext& context, const SecretsRmOptions& options, const Io& io) {
  auto secrets = fetch_secrets(context);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  // A name held twice resolves to the later secret of the listing.
  std::map<std::string, std::string, std::less<>> ids_by_name;
  for (const auto& s : *secrets) ids_by_name.insert_or_assign(s.name, s.id);
  auto ids = require_org_and_project(context);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  std::uint32_t removed = 0;
  for (const auto& name : options.secret_names) {
    auto found = ids_by_name.find(name);
    if (found == ids_by_name.end()) continue;
    auto request = sdk::secrets::DeleteSecretRequestBuilder()
                       .organization_id(ids->first)
                       .project_id(ids->second)
                       .secret_id(found->second)
                       .build();
    if (!request) return std::unexpected(CliError::usage(request.error().text()));
    if (auto done = sdk::secrets::delete_secret(*client, *request); !done) {
      return std::unexpected(map_unset_error(std::move(done.error())));
    }
    ++removed;
  }
  return io.print(count_line(removed, " unset"));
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
