/*
 * Builds the `op` group from a one-entry table that the grammar and the reader both consult.
 */
#include "cli/commands/git/op.hpp"

#include <vector>

#include "cli/commands/git/op/ls.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

namespace {

const std::vector<CommandEntry>& op_commands() {
  // read_ops and run_ops also serve `qm git ops`, so a change to either affects both commands.
  static const std::vector<CommandEntry> list = {
      command_entry<op_ls_command, read_ops, run_ops>(),
  };
  return list;
}

}  // namespace

Command op_command() {
  Command c = with_subcommands(grammar::group_command("op"), op_commands());
  c.about("Inspect operation history");
  return c;
}

ReadResult read_op(Matches& matches) {
  return read_subcommand(matches, op_commands());
}

}  // namespace qm::cli::git
