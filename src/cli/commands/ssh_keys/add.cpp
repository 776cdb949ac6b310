/*
 * Registers one public key, given as a file path or as the key text, under a label. The runner
 * resolves the text, checks the label, and refuses private keys, all before a client exists, so
 * nothing is sent for bad input. The service's reply supplies the id, type and fingerprint that
 * are printed.
 */
#include "cli/commands/ssh_keys/add.hpp"

#include <fmt/format.h>

#include "cli/auth/context.hpp"
#include "cli/commands/ssh_keys.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/settings.hpp"
#include "sdk/ssh_keys.hpp"

namespace qm::cli {

using sdk::SdkError;
using support::args::Arg;
using support::args::ArgGroup;

Command ssh_keys_add_command() {
  return std::move(
      Command("add")
          .group(ArgGroup{"Add", {"name", "public_key"}})
          .arg(Arg("name").long_name("name").short_name('n').value_name("NAME").required().help(
              "Friendly label, e.g. `laptop` or `ci-runner`"))
          .arg(Arg("public_key")
                   .value_name("PUBLIC_KEY")
                   .required()
                   .help("Path to an OpenSSH public key file or the literal key body"))
          .about("Register an SSH public key (path to a `.pub` file or the key body itself). "
                 "The fingerprint is computed server-side"));
}

// Stops at the first missing value, the name before the key, and passes on its error text.
std::expected<SshKeysAddOptions, std::string> read_ssh_keys_add(Matches& matches) {
  auto key_name = matches.required<std::string>("name");
  if (!key_name) return std::unexpected(key_name.error());
  auto key = matches.required<std::string>("public_key");
  if (!key) return std::unexpected(key.error());
  return SshKeysAddOptions{std::move(*key_name), std::move(*key)};
}

Outcome run_ssh_keys_add(CliContext& context, const SshKeysAddOptions& options, const Io& io) {
  auto text = ssh_key_text(options.public_key);
  if (!text) return std::unexpected(std::move(text.error()));
  // Trimmed before the check, so a label of spaces alone counts as empty. The view points into the
  // options, which outlive the request.
  const std::string_view name = trim_white_space(options.name);
  if (name.empty()) return std::unexpected(CliError::usage("name must not be empty"));
  // A private key given by mistake must never leave the machine.
  if (sdk::holds_private_key_armour(*text)) {
    return std::unexpected(CliError::usage(
        "this is a private key; give the public key instead (the `.pub` file beside it)"));
  }
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // Trimming drops the line end that a key file usually closes with.
  auto key = sdk::register_ssh_key(*client, name, trim_white_space(*text));
  if (!key) {
    // A conflict is singled out before the shared mapping, which would report it only as a
    // rejected request with status 409.
    if (const auto* s = key.error().get_if<SdkError::ServerError>(); s && s->status == 409) {
      return std::unexpected(CliError::usage(
          fmt::format("this ssh key is already registered: {}", error_body_message(*s))));
    }
    return std::unexpected(map_ssh_keys_status(std::move(key.error())));
  }
  return io.show(
      fmt::format("registered {}\n  name        {}\n  type        {}\n  fingerprint {}\n", key->id,
                  key->name, key->key_type, key->fingerprint));
}

}  // namespace qm::cli
