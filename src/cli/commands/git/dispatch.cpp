/*
 * Assembles the `qm git` group from one table that both the grammar and the reader consult, so an
 * entry added there is parsed and dispatched alike. Entries made by command_entry tie together a
 * grammar function, an option reader and a run function. The nested groups give just a grammar and
 * a reader, which picks the subcommand itself, as read_op does.
 */
#include "cli/commands/git/dispatch.hpp"

#include <vector>

#include "cli/commands/git/archive.hpp"
#include "cli/commands/git/branch.hpp"
#include "cli/commands/git/clone.hpp"
#include "cli/commands/git/create.hpp"
#include "cli/commands/git/fork.hpp"
#include "cli/commands/git/info.hpp"
#include "cli/commands/git/ls.hpp"
#include "cli/commands/git/op.hpp"
#include "cli/commands/git/op/ls.hpp"
#include "cli/commands/git/push.hpp"
#include "cli/commands/git/ref.hpp"
#include "cli/commands/git/ref/ls.hpp"
#include "cli/commands/git/repo.hpp"
#include "cli/commands/git/restore.hpp"
#include "cli/commands/git/rm.hpp"
#include "cli/commands/git/token.hpp"
#include "cli/commands/git/url.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::git {

namespace {

// `qm git`, in help order.
const std::vector<CommandEntry>& git_commands() {
  // Built on the first call and shared by reference afterwards. Hidden entries stay in the table,
  // so `repo`, `refs` and `ops` are still read like the others.
  static const std::vector<CommandEntry> list = {
      command_entry<clone_command, read_clone, run_clone>(),
      command_entry<create_command, read_create, run_create>(),
      command_entry<push_command, read_push, run_push>(),
      command_entry<ls_command, read_ls, run_ls>(),
      command_entry<rm_command, read_rm, run_rm>(),
      command_entry<fork_command, read_fork, run_fork>(),
      command_entry<archive_command, read_archive, run_archive>(),
      command_entry<restore_command, read_restore, run_restore>(),
      command_entry<token_command, read_token, run_token>(),
      command_entry<url_command, read_url, run_url>(),
      command_entry<info_command, read_info, run_info>(),
      CommandEntry{repo_command, read_repo}.hide(),
      CommandEntry{branch_command, read_branch},
      CommandEntry{ref_command, read_ref},
      CommandEntry{op_command, read_op},
      command_entry<refs_command, read_refs, run_refs>().hide(),
      command_entry<ops_command, read_ops, run_ops>().hide(),
  };
  return list;
}

}  // namespace

Command git_command() {
  Command c = with_subcommands(grammar::group_command("git"), git_commands());
  c.about("Manage Artifact Storage Git repositories");
  return c;
}

ReadResult read_git(Matches& matches) {
  auto command = read_subcommand(matches, git_commands());
  // Set here on the result for the whole group, so a command read through a nested group gets it
  // too. A failed read carries no command and is returned unchanged.
  if (command) command->default_guard(Guard::Project);
  return command;
}

}  // namespace qm::cli::git
