/*
 * Removes secrets by name, although the service deletes by id. The runner lists the whole project
 * first, builds a map from name to id, and then sends one delete request per argument that the map
 * knows. Unknown names are skipped and not counted, so the closing line reports the deletions made
 * rather than the names given.
 */
#include "cli/commands/secrets/rm.hpp"

#include <map>

#include "cli/auth/context.hpp"
#include "cli/commands/secrets.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;
using sdk::SdkError;

namespace {

// The credential check goes first so that a refused login tells the user what to set or run; other
// failures keep the general conversion.
CliError map_unset_error(SdkError e) {
  if (auto refused = secrets_credential_error(e)) return std::move(*refused);
  return CliError(std::move(e));
}

}  // namespace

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
    // Not an error: with A stored and B absent, "rm A B" prints "1 secret unset", and "rm B" alone
    // prints "0 secrets unset".
    if (found == ids_by_name.end()) continue;
    auto request = sdk::secrets::DeleteSecretRequestBuilder()
                       .organization_id(ids->first)
                       .project_id(ids->second)
                       .secret_id(found->second)
                       .build();
    if (!request) return std::unexpected(CliError::usage(request.error().text()));
    if (auto done = sdk::secrets::delete_secret(*client, *request); !done) {
      // Ends the run at the first refusal without a count line; secrets deleted in earlier rounds
      // stay deleted.
      return std::unexpected(map_unset_error(std::move(done.error())));
    }
    ++removed;
  }
  return io.print(secrets_count_line(removed, " unset"));
}

}  // namespace qm::cli
