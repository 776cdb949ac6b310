/*
 * Groups the branch commands, using one table of entries for both the grammar and the dispatch of
 * matches, so the two cannot drift apart.
 */
#include "cli/commands/git/branch.hpp"

#include <vector>

#include "cli/commands/git/branch/ls.hpp"
#include "cli/commands/git/branch/rm.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

namespace {

// Built on the first call and then kept for the life of the process, so returning a reference is
// sound.
const std::vector<CommandEntry>& branch_commands() {
  static const std::vector<CommandEntry> list = {
      command_entry<branch_ls_command, read_branch_ls, run_branch_ls>(),
      command_entry<branch_rm_command, read_branch_rm, run_branch_rm>(),
  };
  return list;
}

}  // namespace

Command branch_command() {
  Command c = with_subcommands(grammar::group_command("branch"), branch_commands());
  c.about("Manage branches");
  c.alias("branches");
  return c;
}

ReadResult read_branch(Matches& matches) {
  return read_subcommand(matches, branch_commands());
}

}  // namespace qm::cli::git
