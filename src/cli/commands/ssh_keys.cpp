#include "cli/commands/ssh_keys.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "cli/auth/context.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/settings.hpp"
#include "cli/table.hpp"
#include "sdk/ssh_keys.hpp"
#include "support/atomic_file.hpp"
#include "support/overloaded.hpp"

namespace qm::cli {

using sdk::SdkError;

using support::args::Arg;
using support::args::ArgGroup;

Command with_ssh_keys_subcommands(Command keys) {
  keys.subcommand(Command("ls").about("List the SSH public keys registered to your account"));
  keys.subcommand(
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
  keys.subcommand(Command("rm")
                      .group(ArgGroup{"Rm", {"keys"}})
                      .arg(Arg("keys")
                               .value_name("KEYS")
                               .num_args(1, SIZE_MAX)
                               .required()
                               .help("Key ids (`ssh_key_\u2026`) or unique names to remove"))
                      .about("Remove one or more SSH keys (by id or by unique name)"));
  return keys;
}

Command ssh_keys_command() {
  Command keys = with_ssh_keys_subcommands(grammar::group_command("ssh-keys"));
  keys.about("Manage SSH public keys for sandbox SSH access").alias("ssh-key");
  return keys;
}

std::expected<SshKeysOptions, std::string> read_ssh_keys(Matches& matches) {
  auto sub = matches.remove_subcommand();
  if (!sub) return std::unexpected(support::args::missing_subcommand_text());
  auto& [name, m] = *sub;
  if (name == "ls") return SshKeysOptions{SshKeysLsOptions{}};
  if (name == "add") {
    auto key_name = m.required<std::string>("name");
    if (!key_name) return std::unexpected(key_name.error());
    auto key = m.required<std::string>("public_key");
    if (!key) return std::unexpected(key.error());
    return SshKeysOptions{SshKeysAddOptions{std::move(*key_name), std::move(*key)}};
  }
  if (name == "rm") return SshKeysOptions{SshKeysRmOptions{m.get_many<std::string>("keys")}};
  return std::unexpected(support::args::unrecognized_subcommand_text(name));
}

std::string extract_error_message(std::string_view body) {
  return error_body_message(body);
}

CliError map_ssh_keys_status(SdkError error) {
  if (error.is<SdkError::Authentication>()) {
    return CliError::auth("authentication failed; run 'qm login'");
  }
  if (error.is<SdkError::Authorization>()) {
    return CliError::auth("permission denied; run 'qm login' or check your account permissions");
  }
  if (const auto* s = error.get_if<SdkError::ServerError>()) {
    if (s->status >= 400 && s->status <= 499) {
      return CliError::usage(fmt::format("ssh-keys request rejected ({}): {}", s->status,
                                         extract_error_message(s->message)));
    }
    return CliError::other(
        fmt::format("platform server error ({}) on ssh-keys request", s->status));
  }
  return CliError(std::move(error));
}

std::string render_ssh_keys(const std::vector<sdk::ApiSshKey>& keys) {
  if (keys.empty()) return "no ssh keys registered\n";
  auto table = new_table({"ID", "Name", "Type", "Fingerprint", "Created", "Last Used"});
  for (const auto& k : keys) {
    table.add_row(
        {k.id, k.name, k.key_type, k.fingerprint, k.created_at, k.last_used_at.value_or("-")});
  }
  return fmt::format("{}\n{} ssh key{}\n", table.render(), keys.size(),
                     keys.size() == 1 ? "" : "s");
}

std::expected<std::string, CliError> ssh_key_text(std::string_view public_key) {
  const std::string path(public_key);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
  auto text = support::read_text_file(path);
  if (!text) {
    return std::unexpected(
        CliError::usage(fmt::format("failed to read {}: {}", path, text.error().text())));
  }
  return std::move(*text);
}

namespace {

Outcome list_keys(CliContext& context, const Io& io) {
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto keys = sdk::list_ssh_keys(*client);
  if (!keys) return std::unexpected(map_ssh_keys_status(std::move(keys.error())));
  return io.print(render_ssh_keys(*keys));
}

Outcome add_key(CliContext& context, const SshKeysAddOptions& options, const Io& io) {
  auto text = ssh_key_text(options.public_key);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view name = trim_white_space(options.name);
  if (name.empty()) return std::unexpected(CliError::usage("name must not be empty"));
  // A private key given by mistake must never leave the machine.
  if (sdk::holds_private_key_armour(*text)) {
    return std::unexpected(CliError::usage(
        "this is a private key; give the public key instead (the `.pub` file beside it)"));
  }
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto key = sdk::register_ssh_key(*client, name, trim_white_space(*text));
  if (!key) {
    if (const auto* s = key.error().get_if<SdkError::ServerError>(); s && s->status == 409) {
      return std::unexpected(CliError::usage(fmt::format("this ssh key is already registered: {}",
                                                         extract_error_message(s->message))));
    }
    return std::unexpected(map_ssh_keys_status(std::move(key.error())));
  }
  return io.print(
      fmt::format("registered {}\n  name        {}\n  type        {}\n  fingerprint {}\n", key->id,
                  key->name, key->key_type, key->fingerprint));
}

Outcome remove_keys(CliContext& context, const SshKeysRmOptions& options, const Io& io) {
  if (options.keys.empty()) {
    return std::unexpected(CliError::usage("at least one key id is required"));
  }
  auto client = sdk_client_from_context(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto keys = sdk::list_ssh_keys(*client);
  if (!keys) return std::unexpected(map_ssh_keys_status(std::move(keys.error())));
  std::size_t removed = 0;
  // Every argument is resolved against the one listing fetched above.
  for (const auto& wanted : options.keys) {
    const sdk::ApiSshKey* match = nullptr;
    for (const auto& k : *keys) {
      if (k.id == wanted) match = &k;
    }
    if (match == nullptr) {
      std::size_t named = 0;
      for (const auto& k : *keys) {
        if (k.name == wanted) {
          match = &k;
          ++named;
        }
      }
      if (named != 1) {
        return std::unexpected(CliError::usage(fmt::format("no ssh key matches \"{}\"", wanted)));
      }
    }
    if (auto done = sdk::delete_ssh_key(*client, match->id); !done) {
      return std::unexpected(map_ssh_keys_status(std::move(done.error())));
    }
    ++removed;
  }
  return io.print(removed == 1 ? std::string("removed 1 ssh key\n")
                               : fmt::format("removed {} ssh keys\n", removed));
}

}  // namespace

Outcome run_ssh_keys(CliContext& context, const SshKeysOptions& options, const Io& io) {
  return std::visit(support::overloaded{
                        [&](const SshKeysLsOptions&) { return list_keys(context, io); },
                        [&](const SshKeysAddOptions& o) { return add_key(context, o, io); },
                        [&](const SshKeysRmOptions& o) { return remove_keys(context, o, io); },
                    },
                    options.value);
}

}  // namespace qm::cli
