/*
 * Builds the `ref` command group and hands a parsed `ref` line to its subcommand. Grammar and
 * dispatch read the same table, so an entry added there reaches both.
 */
#include "cli/commands/git/ref.hpp"

#include <vector>

#include "cli/commands/git/ref/ls.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

namespace {

const std::vector<CommandEntry>& ref_commands() {
  static const std::vector<CommandEntry> list = {
      command_entry<ref_ls_command, read_refs, run_refs>(),
  };
  return list;
}

}  // namespace

Command ref_command() {
  Command c = with_subcommands(grammar::group_command("ref"), ref_commands());
  c.about("Inspect refs");
  return c;
}

ReadResult read_ref(Matches& matches) {
  return read_subcommand(matches, ref_commands());
}

}  // namespace qm::cli::git
