/*
 * Groups the secrets subcommands under one command and holds the helpers for fetching secrets and
 * wording the outcome. `fetch_secrets` checks the IDs, makes a client and lists the secrets; a
 * listing failure goes through `map_fetch_error`, which tries the credential messages before its
 * own.
 */
#include "cli/commands/secrets.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/auth/context.hpp"
#include "cli/commands/secrets/ls.hpp"
#include "cli/commands/secrets/rm.hpp"
#include "cli/commands/secrets/set.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/table.hpp"

namespace qm::cli {

using sdk::SdkError;
using sdk::secrets::Secret;

namespace {

CliError map_fetch_error(sdk::ListError error) {
  if (const auto* stopped = error.stopped()) return CliError::other(stopped->text());
  // Reached only when the listing was not stopped; `std::get` throws if the variant holds another
  // alternative.
  SdkError e = std::move(std::get<SdkError>(error.value));
  // The helper only looks at `e`, which is still whole for the checks below and the final move.
  if (auto refused = secrets_credential_error(e)) return std::move(*refused);
  if (const auto* s = e.get_if<SdkError::ServerError>()) {
    return CliError::auth(
        fmt::format("failed to fetch secrets (HTTP {})", sdk::http_status_text(s->status)));
  }
  return CliError(std::move(e));
}

// `qm secrets`, in help order.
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
  Command c = with_subcommands(grammar::group_command("secrets"), secrets_commands());
  return c.about("Manage secrets");
}

ReadResult read_secrets(Matches& matches) {
  auto command = read_subcommand(matches, secrets_commands());
  // Applied to whichever subcommand was read, so the table needs no guard of its own; a failed
  // read is returned unchanged.
  if (command) command->default_guard(Guard::Project);
  return command;
}

// Gives nothing for other kinds of error, leaving the caller to word them.
std::optional<CliError> secrets_credential_error(const SdkError& e) {
  if (e.is<SdkError::Authentication>())
    return CliError::auth("authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.");
  if (e.is<SdkError::Authorization>()) {
    return CliError::auth(
        "permission denied. set QUILLMARSH_API_KEY with required permissions, or run 'qm init'.");
  }
  return std::nullopt;
}

// `what` is joined directly to the noun and must bring its own leading space: 1 with " found"
// gives "1 secret found", 0 gives "0 secrets found".
std::string secrets_count_line(std::size_t n, std::string_view what) {
  return n == 1 ? fmt::format("1 secret{}\n", what) : fmt::format("{} secrets{}\n", n, what);
}

std::expected<std::pair<std::string, std::string>, CliError> require_org_and_project(
    const CliContext& context) {
  // The organization is checked first, so when both are missing only that one is reported.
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
  // The meter must exist before the listing and be asked for its limit after it.
  const ReplyMeter meter(client->http_client);
  auto all = sdk::secrets::list_all_secrets(*client, ids->first, ids->second);
  if (!all) return std::unexpected(map_fetch_error(std::move(all.error())));
  // Written only after a successful listing; on an error the caller's value is left as it was, and
  // a null pointer means the limit is not wanted.
  if (row_limit != nullptr) *row_limit = meter.limit();
  return std::move(*all);
}

}  // namespace qm::cli
