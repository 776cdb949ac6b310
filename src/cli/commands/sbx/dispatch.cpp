/*
 * Holds the command tables of `qm sbx` and of its nested groups `image` and `fs`. Each table
 * serves twice: `with_subcommands` builds the group's grammar from it, and `read_subcommand` uses
 * it to find the reader of the command that was matched. The two nested groups are themselves
 * entries of the main table, so reading `qm sbx image ls` passes through `read_sbx`, then
 * `read_image`, and then the entry of `ls`.
 */
#include "cli/commands/sbx/dispatch.hpp"

#include <vector>

#include "cli/commands/sbx/checkpoint.hpp"
#include "cli/commands/sbx/copy.hpp"
#include "cli/commands/sbx/cp.hpp"
#include "cli/commands/sbx/create.hpp"
#include "cli/commands/sbx/describe.hpp"
#include "cli/commands/sbx/exec.hpp"
#include "cli/commands/sbx/fs/attach.hpp"
#include "cli/commands/sbx/fs/detach.hpp"
#include "cli/commands/sbx/fs/ls.hpp"
#include "cli/commands/sbx/image/create.hpp"
#include "cli/commands/sbx/image/describe.hpp"
#include "cli/commands/sbx/image/import.hpp"
#include "cli/commands/sbx/image/ls.hpp"
#include "cli/commands/sbx/image/register.hpp"
#include "cli/commands/sbx/image/rm.hpp"
#include "cli/commands/sbx/kill.hpp"
#include "cli/commands/sbx/logs.hpp"
#include "cli/commands/sbx/ls.hpp"
#include "cli/commands/sbx/name.hpp"
#include "cli/commands/sbx/port.hpp"
#include "cli/commands/sbx/ps.hpp"
#include "cli/commands/sbx/pty.hpp"
#include "cli/commands/sbx/restart.hpp"
#include "cli/commands/sbx/resume.hpp"
#include "cli/commands/sbx/run.hpp"
#include "cli/commands/sbx/ssh.hpp"
#include "cli/commands/sbx/suspend.hpp"
#include "cli/commands/sbx/terminate.hpp"
#include "cli/commands/sbx/tunnel.hpp"
#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

// `qm sbx image`, in help order.
const std::vector<CommandEntry>& image_commands() {
  // Built on the first call and kept until the program ends, so the reference can be held.
  // Building it inside the function also avoids any dependence on the order in which globals of
  // different source files are initialized.
  static const std::vector<CommandEntry> list = {
      command_entry<image_register_command, read_image_register, run_image_register>().named(
          "register"),
      command_entry<image_create_command, read_image_create, run_image_create>().named("create"),
      command_entry<image_import_command, read_image_import, run_image_import>().named("import"),
      command_entry<image_ls_command, read_image_ls, run_image_ls>().named("ls"),
      command_entry<image_describe_command, read_image_describe, run_image_describe>().named(
          "describe"),
      command_entry<image_rm_command, read_image_rm, run_image_rm>().named("rm"),
  };
  // The same object is returned on each call, so `image_command` and `read_image` cannot disagree
  // about the commands of the group.
  return list;
}

// `qm sbx fs`, in help order.
const std::vector<CommandEntry>& fs_commands() {
  // The three template arguments of an entry are the command's grammar, its reader and its runner.
  // They must belong to the same command, because the runner takes the options that the reader
  // returns.
  static const std::vector<CommandEntry> list = {
      command_entry<fs_attach_command, read_fs_attach, run_fs_attach>().named("attach"),
      command_entry<fs_detach_command, read_fs_detach, run_fs_detach>().named("detach"),
      command_entry<fs_ls_command, read_fs_ls, run_fs_ls>().named("ls"),
  };
  return list;
}

namespace {

// Takes the nested commands from the table, so a new image command needs an entry there and no
// change here.
Command image_command() {
  Command image = with_subcommands(grammar::group_command("image"), image_commands());
  image.about("Manage sandbox images");
  return image;
}

// Must use the table that `image_command` was built from: with another one, a command accepted by
// the grammar could have no reader.
ReadResult read_image(Matches& matches) {
  return read_subcommand(matches, image_commands());
}

Command fs_command() {
  Command fs = with_subcommands(grammar::group_command("fs"), fs_commands());
  fs.about("Attach, detach, or list file systems on a sandbox");
  return fs;
}

// The counterpart of `fs_command`, bound to it by the shared table in the same way as the image
// pair.
ReadResult read_fs(Matches& matches) {
  return read_subcommand(matches, fs_commands());
}

}  // namespace

// `qm sbx`, in help order. Each entry carries its name, so a run builds the grammar of its own
// command only.
const std::vector<CommandEntry>& sbx_commands() {
  // Two kinds of entry appear here. `command_entry` joins a reader of options to a runner. The
  // plain `CommandEntry{command, read}` names no runner, as its reader hands back a `ReadResult`
  // itself; `read_image` and `read_fs` do so by passing on the result of a nested command. The
  // text given to `named` repeats the name in the command's own grammar, as with "create",
  // "describe" and "exec", so the two have to change together.
  static const std::vector<CommandEntry> list = {
      command_entry<ls_command, read_ls, run_ls>().named("ls"),
      command_entry<describe_command, read_describe, run_describe>().named("describe"),
      command_entry<terminate_command, read_terminate, run_terminate>().named("terminate"),
      command_entry<create_command, read_create, run_create>().named("create"),
      command_entry<suspend_command, read_suspend, run_suspend>().named("suspend"),
      command_entry<resume_command, read_resume, run_resume>().named("resume"),
      command_entry<exec_command, read_exec, run_exec>().named("exec"),
      command_entry<ps_command, read_ps, run_ps>().named("ps"),
      CommandEntry{logs_command, read_logs}.named("logs"),
      command_entry<restart_command, read_restart, run_restart>().named("restart"),
      command_entry<kill_command, read_kill, run_kill>().named("kill"),
      command_entry<cp_command, read_cp, run_cp>().named("cp"),
      command_entry<copy_command, read_copy, run_copy>().named("copy"),
      CommandEntry{checkpoint_command, read_checkpoint}.named("checkpoint"),
      CommandEntry{port_command, read_port}.named("port"),
      command_entry<run_command, read_run, run_run>().named("run"),
      command_entry<name_command, read_name, run_name>().named("name"),
      CommandEntry{ssh_command, read_ssh}.named("ssh"),
      CommandEntry{pty_command, read_pty}.named("pty"),
      command_entry<tunnel_command, read_tunnel, run_tunnel>().named("tunnel"),
      CommandEntry{image_command, read_image}.named("image"),
      CommandEntry{fs_command, read_fs}.named("fs"),
  };
  return list;
}

Command sbx_command() {
  Command sbx = with_subcommands(grammar::group_command("sbx"), sbx_commands());
  sbx.about("Manage sandboxes");
  return sbx;
}

// The guard is set here, after the nested reading, and so reaches the commands of `image` and `fs`
// too without a line in each of them. It is a default: a command that has chosen its own guard
// keeps it. A failed read is returned untouched.
ReadResult read_sbx(Matches& matches) {
  auto command = read_subcommand(matches, sbx_commands());
  if (command) command->default_guard(Guard::Project);
  return command;
}

}  // namespace qm::cli::sbx
