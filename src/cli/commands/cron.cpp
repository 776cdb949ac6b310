/*
 * Joins the cron commands into a group whose static list serves first the grammar, then the
 * reading. The entries carry no name, so their grammars are built with the group, and built again
 * in list order during reading until a name matches.
 */
#include "cli/commands/cron.hpp"

#include <vector>

#include "cli/commands/cron/create.hpp"
#include "cli/commands/cron/ls.hpp"
#include "cli/commands/cron/rm.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

namespace {

// `qm cron`, in help order.
const std::vector<CommandEntry>& cron_commands() {
  static const std::vector<CommandEntry> list = {
      command_entry<cron_create_command, read_cron_create, run_cron_create>(),
      command_entry<cron_ls_command, read_cron_ls, run_cron_ls>(),
      command_entry<cron_rm_command, read_cron_rm, run_cron_rm>(),
  };
  return list;
}

}  // namespace

// The create and ls readers ask for this argument by the id "application", so the id must change
// together with them.
Arg cron_application_arg() {
  return Arg("application").value_name("APPLICATION").required().help("Application name");
}

Command cron_command() {
  Command c = with_subcommands(group_command("cron"), cron_commands());
  return c.about("Manage cron schedules for applications");
}

ReadResult read_cron(Matches& matches) {
  return read_subcommand(matches, cron_commands());
}

}  // namespace qm::cli
