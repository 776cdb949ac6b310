// Commands and grammar subtrees that are not part of this build yet. Each later piece deletes
// its own lines here when its real version lands.

#include <cstdio>

#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "support/terminal.hpp"

namespace qm::cli {

using support::args::Arg;

// Writes the notice itself and returns an error built from the exit status alone, so a handler
// calls it just on the path that returns the result. For "sbx port rm" the user reads: 'qm sbx
// port rm' is not available in this build. What stdio still holds for standard output is flushed
// first, so that earlier results come before the notice where both streams share a terminal.
CliError not_available(std::string_view command) {
  std::string line = "'qm " + std::string(command) + "' is not available in this build\n";
  std::fflush(stdout);
  support::stderr_write(line);
  return CliError::exit_code(1);
}

namespace {

// Until a subtree's grammar lands, its command takes any words after it.
Command accept_any_words(Command c) {
  // Words that begin with a hyphen are taken as values too: `qm git push --force` puts both push
  // and --force under "words" and gets the notice, not a parse error. The name is the key that
  // words_of looks up, so the two change together.
  return c.arg(Arg("words")
                   .num_args(1, SIZE_MAX)
                   .trailing_var_arg()
                   .allow_hyphen_values()
                   .hide()
                   .help("Arguments"));
}

// Fits only a command whose grammar came from accept_any_words; the applications, cron and git
// conversions share it.
std::vector<std::string> words_of(const Matches& m) {
  return m.get_many<std::string>("words");
}

}  // namespace

// ---- applications --------------------------------------------------------------------------
Outcome create_application(const std::string&, bool) {
  // The label is what the user types after `qm`, which need not resemble the function's name.
  return std::unexpected(not_available("new"));
}
// Nothing reads the parameters, but their types must match the declaration that callers use: a
// changed type defines another overload and leaves the declared one without a body at link time.
Outcome run_deploy(CliContext&, const std::vector<std::string>&) {
  return std::unexpected(not_available("deploy"));
}
Outcome build_images(const BuildImages&) {
  return std::unexpected(not_available("build-images"));
}
// Goes together with applications_subcommand_from_matches and list_applications: this declares the
// words, the second collects them and the third ignores them. Replacing this grammar alone would
// leave words_of asking for an argument that is no longer declared.
Command applications_args_command(Command ls) {
  return accept_any_words(std::move(ls));
}
// Takes the words as they come and has no error of its own, so a mistyped option ends in the
// notice of list_applications.
std::expected<ApplicationsArgs, std::string> applications_subcommand_from_matches(Matches& m) {
  return ApplicationsArgs{words_of(m)};
}
Outcome list_applications(CliContext&, const ApplicationsArgs&) {
  return std::unexpected(not_available("ls"));
}

// ---- account resources and documents -------------------------------------------------------
Outcome parse_document(const std::string&, const std::optional<std::string>&, bool, CliContext&) {
  return std::unexpected(not_available("parse"));
}
Command cron_command(Command cron) {
  return accept_any_words(std::move(cron));
}
// A cron subcommand arrives as a plain word, `qm cron ls` as {"ls"}, and run_cron then answers for
// cron as a whole.
std::expected<CronCommand, std::string> cron_args_from_matches(Matches& m) {
  return CronCommand{words_of(m)};
}
Outcome run_cron(const CronCommand&, CliContext&) {
  return std::unexpected(not_available("cron"));
}
// The notice is made from the fixed label alone, so none of the words given here are echoed to
// standard error.
Outcome set_secrets(CliContext&, const std::vector<std::string>&,
                    const std::optional<std::filesystem::path>&) {
  return std::unexpected(not_available("secrets set"));
}
Outcome list_secrets(CliContext&) {
  return std::unexpected(not_available("secrets ls"));
}
Outcome unset_secrets(CliContext&, const std::vector<std::string>&) {
  return std::unexpected(not_available("secrets rm"));
}
Outcome list_file_systems(CliContext&, bool) {
  return std::unexpected(not_available("fs ls"));
}
Outcome create_file_system(CliContext&, const std::string&, const std::optional<std::string>&,
                           bool) {
  return std::unexpected(not_available("fs create"));
}
Outcome delete_file_system(CliContext&, const std::string&) {
  return std::unexpected(not_available("fs rm"));
}
Outcome run_ssh_keys(const SshKeysCommand& c, CliContext&) {
  // The choice rests on the order of the alternatives in SshKeysCommand: index 1 gives 'qm
  // ssh-keys add', and whatever is neither 0 nor 1 is called rm. Reordering the alternatives, or
  // adding a fourth, would still compile and name the wrong command.
  const char* sub = c.value.index() == 0 ? "ls" : c.value.index() == 1 ? "add" : "rm";
  return std::unexpected(not_available(std::string("ssh-keys ") + sub));
}

// ---- git -----------------------------------------------------------------------------------
Command build_git_command(Command git) {
  return accept_any_words(std::move(git));
}
std::expected<GitCommand, std::string> git_command_from_matches(Matches& m) {
  return GitCommand{words_of(m)};
}
Outcome run_git_command(const GitCommand&, CliContext&) {
  return std::unexpected(not_available("git"));
}

// ---- sandboxes -----------------------------------------------------------------------------
Outcome run_sbx_ls(const CliContext&, const sbx::SbxCommand::Ls&) {
  // The sandbox handlers take typed arguments instead of loose words, so accept_any_words and
  // words_of play no part from here on.
  return std::unexpected(not_available("sbx ls"));
}
Outcome run_sbx_describe(const CliContext&, std::string_view) {
  return std::unexpected(not_available("sbx describe"));
}
Outcome run_sbx_ps(const CliContext&, const sbx::SbxCommand::Ps&) {
  return std::unexpected(not_available("sbx ps"));
}
Outcome run_logs_streams(const CliContext&, std::string_view, bool) {
  return std::unexpected(not_available("sbx logs streams"));
}
Outcome run_sbx_logs(const CliContext&, std::string_view, const std::vector<std::uint8_t>&,
                     const sbx::LogsCliArgs&) {
  return std::unexpected(not_available("sbx logs"));
}
Outcome run_sbx_restart(const CliContext&, std::string_view, std::string_view) {
  return std::unexpected(not_available("sbx restart"));
}
Outcome run_sbx_kill(const CliContext&, std::string_view, std::string_view) {
  return std::unexpected(not_available("sbx kill"));
}
Outcome run_sbx_cp(const CliContext&, std::string_view, std::string_view) {
  return std::unexpected(not_available("sbx cp"));
}
// Separate from run_sbx_cp, which takes two plain strings where this takes a parsed Copy; each
// notice names its own command.
Outcome run_sbx_copy(const CliContext&, const sbx::SbxCommand::Copy&) {
  return std::unexpected(not_available("sbx copy"));
}
// Creating has no word of its own in the label: it is plain `sbx checkpoint`, while listing and
// removing add ls and rm.
Outcome run_snapshot_create(const CliContext&, std::string_view, double,
                            std::optional<std::string_view>) {
  return std::unexpected(not_available("sbx checkpoint"));
}
Outcome run_snapshot_ls(const CliContext&) {
  return std::unexpected(not_available("sbx checkpoint ls"));
}
Outcome run_snapshot_rm(const CliContext&, const std::vector<std::string>&) {
  return std::unexpected(not_available("sbx checkpoint rm"));
}
Outcome run_port_ls(const CliContext&, std::string_view) {
  return std::unexpected(not_available("sbx port ls"));
}
// The 16-bit elements hold 0 to 65535, so a larger number has to be refused before the list is
// built: converted to this type, 65536 would become 0.
Outcome run_port_expose(const CliContext&, std::string_view, const std::vector<std::uint16_t>&) {
  return std::unexpected(not_available("sbx port expose"));
}
Outcome run_port_rm(const CliContext&, std::string_view, const std::vector<std::uint16_t>&) {
  return std::unexpected(not_available("sbx port rm"));
}
// A real definition linked beside this one would be a duplicate symbol, so this body goes in the
// same change that brings the other.
Outcome run_sbx_run(const CliContext&, const sbx::SbxCommand::Run&) {
  return std::unexpected(not_available("sbx run"));
}
Outcome run_sbx_ssh(const CliContext&, const sbx::SshArgs&) {
  return std::unexpected(not_available("sbx ssh"));
}
Outcome run_pty_ls(const CliContext&, const sbx::PtyCommand::Ls&) {
  return std::unexpected(not_available("sbx pty ls"));
}
Outcome run_pty_attach(const CliContext&, const sbx::PtyCommand::Attach&) {
  return std::unexpected(not_available("sbx pty attach"));
}
Outcome run_pty_rm(const CliContext&, const sbx::PtyCommand::Rm&) {
  return std::unexpected(not_available("sbx pty rm"));
}
Outcome run_sbx_tunnel(const CliContext&, const sbx::SbxCommand::Tunnel&) {
  return std::unexpected(not_available("sbx tunnel"));
}
Outcome run_image_register(const CliContext&, const sbx::SbxImageCommand::Register&) {
  return std::unexpected(not_available("sbx image register"));
}
Outcome run_image_create(const CliContext&, const sbx::SbxImageCommand::Create&,
                         std::optional<std::uint64_t>) {
  return std::unexpected(not_available("sbx image create"));
}
Outcome run_image_import(const CliContext&, const sbx::SbxImageCommand::Import&) {
  return std::unexpected(not_available("sbx image import"));
}
Outcome run_image_ls(const CliContext&, const sbx::SbxImageCommand::Ls&) {
  return std::unexpected(not_available("sbx image ls"));
}
Outcome run_image_describe(const CliContext&, std::string_view) {
  return std::unexpected(not_available("sbx image describe"));
}
Outcome run_image_rm(const CliContext&, std::string_view) {
  return std::unexpected(not_available("sbx image rm"));
}
// The sbx prefix in this label and the next two tells these commands from the top-level ones: `sbx
// fs ls` below, `fs ls` in list_file_systems.
Outcome run_sbx_fs_attach(const CliContext&, const sbx::SbxFsCommand::Attach&) {
  return std::unexpected(not_available("sbx fs attach"));
}
Outcome run_sbx_fs_detach(const CliContext&, const sbx::SbxFsCommand::Detach&) {
  return std::unexpected(not_available("sbx fs detach"));
}
Outcome run_sbx_fs_ls(const CliContext&, const sbx::SbxFsCommand::Ls&) {
  return std::unexpected(not_available("sbx fs ls"));
}

}  // namespace qm::cli
