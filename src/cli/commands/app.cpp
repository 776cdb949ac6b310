/*
 * Gathers the application commands into one group, with a single static list behind both the
 * grammar and the reading of its matches.
 */
#include "cli/commands/app.hpp"

#include <vector>

#include "cli/commands/cron.hpp"
#include "cli/commands/deploy.hpp"
#include "cli/commands/ls.hpp"
#include "cli/commands/new.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli {

namespace {

const std::vector<CommandEntry>& app_commands() {
  // The cron entry is written out because cron is itself a group: read_cron already returns a
  // runnable command, so there is no single handler to give command_entry.
  static const std::vector<CommandEntry> list = {
      command_entry<new_command, read_new, run_new>(),
      command_entry<deploy_command, read_deploy, run_deploy>(),
      CommandEntry{cron_command, read_cron},
      command_entry<ls_command, read_ls, run_ls>(),
  };
  return list;
}

}  // namespace

Command app_command() {
  Command c = with_subcommands(grammar::group_command("app"), app_commands());
  c.about("Manage Veldrun applications").alias("apps").alias("veldrun");
  return c;
}

ReadResult read_app(Matches& matches) {
  return read_subcommand(matches, app_commands());
}

}  // namespace qm::cli
