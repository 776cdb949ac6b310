/*
 * Removes account keys named by id or by label. One listing is fetched up front, each argument is
 * resolved against it, and the matching key is deleted before the next argument is looked at. An
 * argument that cannot be resolved, or a delete that fails, therefore ends the run with the
 * earlier keys already removed and no count printed.
 */
#include "cli/commands/ssh_keys/rm.hpp"

#include <fmt/format.h>

#include "cli/auth/context.hpp"
#include "cli/commands/ssh_keys.hpp"
#include "sdk/ssh_keys.hpp"

namespace qm::cli {

using support::args::Arg;
using support::args::ArgGroup;

Command ssh_keys_rm_command() {
  return std::move(Command("rm")
                       .group(ArgGroup{"Rm", {"keys"}})
                       .arg(Arg("keys")
                                .value_name("KEYS")
                                .num_args(1, SIZE_MAX)
                                .required()
                                .help("Key ids (`ssh_key_\u2026`) or unique names to remove"))
                       .about("Remove one or more SSH keys (by id or by unique name)"));
}

std::expected<SshKeysRmOptions, std::string> read_ssh_keys_rm(Matches& matches) {
  return SshKeysRmOptions{matches.get_many<std::string>("keys")};
}

Outcome run_ssh_keys_rm(CliContext& context, const SshKeysRmOptions& options, const Io& io) {
  // The grammar already asks for one key; this also covers options built without it.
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
    // Points into the fetched listing, which must stay unchanged while the loop runs.
    const sdk::ApiSshKey* match = nullptr;
    for (const auto& k : *keys) {
      if (k.id == wanted) match = &k;
    }
    // Names are tried only when no id matched, so an id wins over another key's equal label.
    if (match == nullptr) {
      std::size_t named = 0;
      for (const auto& k : *keys) {
        if (k.name == wanted) {
          match = &k;
          ++named;
        }
      }
      // A label has to belong to exactly one key. With two keys called "laptop" the count is 2,
      // and the argument is refused just as if it were 0, rather than deleting one of them.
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

}  // namespace qm::cli
