/*
 * Gathers KEY=VALUE entries from an optional env file and the command line, checks them all, and
 * stores them in a single upsert request. The checks run before the context is consulted or a
 * client is made, so malformed input fails without a request being sent. Error messages give a
 * name at most, never a value, because the values are secrets.
 */
#include "cli/commands/secrets/set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "cli/auth/context.hpp"
#include "cli/commands/secrets.hpp"
#include "cli/defaults.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/text/env_file.hpp"

namespace qm::cli {

using namespace grammar;
using sdk::SdkError;
using sdk::secrets::SecretInput;

namespace {

// Sorts a failed upsert into three kinds: a refused credential, a 4xx status as a usage error with
// the service's own message, and other server statuses as a general error carrying the number. A
// 422 thus reads "could not set secrets: ...", a 503 "server error (503) while setting secrets".
// Failures that are no server error fall through to the general conversion.
CliError map_set_error(SdkError e) {
  if (auto refused = secrets_credential_error(e)) return std::move(*refused);
  if (const auto* s = e.get_if<SdkError::ServerError>()) {
    if (s->status >= 400 && s->status <= 499) {
      return CliError::usage(fmt::format("could not set secrets: {}", error_body_message(*s)));
    }
    return CliError::other(fmt::format("server error ({}) while setting secrets", s->status));
  }
  return CliError(std::move(e));
}

}  // namespace

std::expected<std::vector<SecretInput>, CliError> secret_pairs(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& env_file) {
  std::vector<std::string> entries;
  if (env_file) {
    // Gives read and parse failures the same wording, with the path in front.
    auto failed = [&](const std::string& reason) {
      return std::unexpected(CliError::usage(
          fmt::format("failed to read env file {}: {}", env_file->string(), reason)));
    };
    // Named by the user: a pipe (`<(...)`, /dev/stdin) keeps a secret off the disk.
    auto text = support::read_text_file(*env_file, kEnvFileLimit, {.pipes = true});
    if (!text) return failed(text.error().text());
    auto values = support::parse_env_file(*text);
    if (!values) return failed(values.error().text());
    // Parsed values are joined back to NAME=VALUE so that file entries pass through the same
    // checks as arguments.
    for (const auto& [name, value] : *values) entries.push_back(fmt::format("{}={}", name, value));
    // Sorted before the arguments are appended, so file entries come in a fixed order while
    // arguments keep the order in which they were typed.
    std::ranges::sort(entries);
  }
  entries.insert(entries.end(), args.begin(), args.end());
  // The grammar marks neither source as required, so this is where giving none is refused; an env
  // file without entries and no arguments ends here too.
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
    // Covers both sources at once: a name in the env file and again among the arguments is an
    // error, not an override.
    if (!names.insert(name).second) {
      return std::unexpected(CliError::usage(fmt::format("duplicate secret name: {}", name)));
    }
    pairs.push_back({std::move(name), entry.substr(eq + 1)});
  }
  return pairs;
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
  // Taken before the pairs are moved into the request, since the closing line still needs the
  // number.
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
  return io.print(secrets_count_line(count, " set"));
}

}  // namespace qm::cli
