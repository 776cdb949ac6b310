#include "cli/entry.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "cli/io.hpp"
#include "cli/settings.hpp"
#include "support/terminal.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kMissingCommand =
    "error: 'qm' requires a subcommand but one was not provided\n\nUsage: qm [OPTIONS] "
    "<COMMAND>\n\nFor more information, try '--help'.\n";

int finish(std::string_view to_stderr, int status) {
  std::fflush(stdout);
  // Through the shared lock, so that a spinner thread still winding down cannot interleave.
  if (!to_stderr.empty()) support::stderr_write(to_stderr);
  return status;
}

}  // namespace

int entry(int argc, char** argv) {
  Cli cli = parse_cli(argc, argv);  // help, version and usage errors end the run here
  // The settings and credentials files are read on every run, even one without a command.
  CliContext ctx = finish_context(
      resolve_config(std::move(cli.api_url), std::move(cli.cloud_url), std::move(cli.api_key),
                     std::move(cli.personal_access_token), std::move(cli.namespace_),
                     std::move(cli.organization), std::move(cli.project), cli.debug));
  if (!cli.command) return finish(kMissingCommand, 2);
  // A reader that goes away (`qm sbx exec ... | head`) must end the run quietly, not kill it
  // in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  auto result = dispatch_command(*cli.command, ctx, process_io());
  if (result) return finish({}, 0);
  ErrorOutcome outcome = error_outcome(result.error(), ctx.debug);
  return finish(outcome.report, outcome.status);
}

}  // namespace qm::cli
