/*
 * Groups the PTY subcommands under one command. `pty_command` and `read_pty` both work from the
 * list in `pty_commands`, so a subcommand added there is offered in the grammar and dispatched to
 * its own reader and handler without a second change.
 */
#include "cli/commands/sbx/pty.hpp"

#include <vector>

#include "cli/commands/sbx/pty/attach.hpp"
#include "cli/commands/sbx/pty/ls.hpp"
#include "cli/commands/sbx/pty/rm.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

namespace {

// `qm sbx pty`, in help order.
const std::vector<CommandEntry>& pty_commands() {
  static const std::vector<CommandEntry> list = {
      command_entry<pty_ls_command, read_pty_ls, run_pty_ls>(),
      command_entry<pty_attach_command, read_pty_attach, run_pty_attach>(),
      command_entry<pty_rm_command, read_pty_rm, run_pty_rm>(),
  };
  return list;
}

}  // namespace

Command pty_command() {
  Command cmd = with_subcommands(grammar::group_command("pty"), pty_commands());
  cmd.about("Manage PTY sessions for a sandbox");
  return cmd;
}

ReadResult read_pty(Matches& matches) {
  return read_subcommand(matches, pty_commands());
}

}  // namespace qm::cli::sbx
