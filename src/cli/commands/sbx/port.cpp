/*
 * Groups the ls, expose and rm subcommands under `qm sbx port`. One table pairs each subcommand's
 * grammar with its reader and handler, and feeds both the command builder and the dispatcher.
 */
#include "cli/commands/sbx/port.hpp"

#include <vector>

#include "cli/commands/sbx/port/expose.hpp"
#include "cli/commands/sbx/port/ls.hpp"
#include "cli/commands/sbx/port/rm.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

namespace {

// `qm sbx port`, in help order.
const std::vector<CommandEntry>& port_commands() {
  // Built once on first use; a new subcommand needs just an entry here to be both offered and
  // dispatched.
  static const std::vector<CommandEntry> list = {
      command_entry<port_ls_command, read_port_ls, run_port_ls>(),
      command_entry<port_expose_command, read_port_expose, run_port_expose>(),
      command_entry<port_rm_command, read_port_rm, run_port_rm>(),
  };
  return list;
}

}  // namespace

Command port_command() {
  Command cmd = with_subcommands(grammar::group_command("port"), port_commands());
  cmd.about("Manage user-exposed sandbox ports");
  return cmd;
}

ReadResult read_port(Matches& matches) {
  return read_subcommand(matches, port_commands());
}

}  // namespace qm::cli::sbx
