/*
 * Gathers the repository commands into one group that also answers to `repos`. Each entry pairs a
 * command's grammar with its reader and runner, and both the group's grammar and its dispatch use
 * the same table, so the two cannot disagree.
 */
#include "cli/commands/git/repo.hpp"

#include <vector>

#include "cli/commands/git/archive.hpp"
#include "cli/commands/git/create.hpp"
#include "cli/commands/git/fork.hpp"
#include "cli/commands/git/ls.hpp"
#include "cli/commands/git/restore.hpp"
#include "cli/commands/git/rm.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

namespace {

// `qm git repo`: the repository commands again, under the hidden group.
const std::vector<CommandEntry>& repo_commands() {
  // Built on the first call and kept until the program ends, which is what makes returning a
  // reference to it valid.
  static const std::vector<CommandEntry> list = {
      command_entry<create_command, read_create, run_create>(),
      command_entry<ls_command, read_ls, run_ls>(),
      command_entry<rm_command, read_rm, run_rm>(),
      command_entry<fork_command, read_fork, run_fork>(),
      command_entry<archive_command, read_archive, run_archive>(),
      command_entry<restore_command, read_restore, run_restore>(),
  };
  return list;
}

}  // namespace

Command repo_command() {
  Command c = with_subcommands(grammar::group_command("repo"), repo_commands());
  c.about("Manage repositories");
  c.alias("repos");
  return c;
}

ReadResult read_repo(Matches& matches) {
  return read_subcommand(matches, repo_commands());
}

}  // namespace qm::cli::git
