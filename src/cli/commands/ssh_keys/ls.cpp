/*
 * Fetches the account's public keys and shows them as a table. The row limit comes from a meter on
 * the client's HTTP client.
 */
#include "cli/commands/ssh_keys/ls.hpp"

#include "cli/auth/context.hpp"
#include "cli/commands/ssh_keys.hpp"
#include "cli/table.hpp"
#include "sdk/ssh_keys.hpp"

namespace qm::cli {

Command ssh_keys_ls_command() {
  return Command("ls").about("List the SSH public keys registered to your account");
}

std::expected<SshKeysLsOptions, std::string> read_ssh_keys_ls(Matches&) {
  return SshKeysLsOptions{};
}

Outcome run_ssh_keys_ls(CliContext& context, const SshKeysLsOptions&, const Io& io) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // Made before the listing is requested and asked for its limit only once the reply is in; keep
  // that order.
  const ReplyMeter meter(client->http_client);
  auto keys = sdk::list_ssh_keys(*client);
  if (!keys) return std::unexpected(map_ssh_keys_status(std::move(keys.error())));
  auto text = render_ssh_keys(*keys, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

}  // namespace qm::cli
