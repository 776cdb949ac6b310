#include "cli/entry.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "cli/io.hpp"
#include "cli/settings.hpp"
#include "support/env.hpp"
#include "support/fatal.hpp"
#include "support/fs/start_fds.hpp"
#include "support/interrupt.hpp"
#include "support/term/terminal.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kMissingCommand =
    "error: 'qm' requires a subcommand but one was not provided\n\nUsage: qm [OPTIONS] "
    "<COMMAND>\n\nFor more information, try '--help'.\n";

int finish(std::string_view to_stderr, int status) {
  // A command that ends while an interrupt's clean-ups run ends with the interrupt's status,
  // and says nothing of what the interrupt cut short.
  support::halt_if_interrupted();
  std::fflush(stdout);
  // After every notice still queued, and written before the process ends: off a terminal
  // nothing is lost, however slowly it is read, and a terminal holds the end back only while it
  // takes what waits (an ending signal ends the wait too: no clean-up is registered any more, so
  // the signal has its own way). A command that took a signal or a cancel as its own way to stop
  // (a tunnel's Ctrl-C, a deploy's, one typed at init's question) settled its ending: it waits
  // only as an ending does, and no further signal ends it meanwhile.
  support::stderr_finish(to_stderr);
  return status;
}

constexpr std::string_view kOutOfMemory = "Error: out of memory\n";

bool is_out_of_memory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    // A size past what can be allocated at all.
    return true;
  } catch (...) {
    return false;
  }
}

std::terminate_handler default_terminate = nullptr;

// An allocation that fails on another thread (a spinner, a reader, the event loop) ends the
// run as one on the main thread does: with the message and status 1, not an abort.
[[noreturn]] void terminate_on_failure() {
  if (auto error = std::current_exception(); error && is_out_of_memory(error)) {
    (void)!::write(STDERR_FILENO, kOutOfMemory.data(), kOutOfMemory.size());
    ::_exit(1);
  }
  if (default_terminate != nullptr) default_terminate();
  std::abort();
}

int run(int argc, char** argv);

}  // namespace

void report_fatal(std::string_view reason) {
  std::string line = "qm: ";
  line.append(reason);
  line += '\n';
  // The process ends next: after what waits, but never held up by a terminal nobody reads.
  support::stderr_end(line);
}

int entry(int argc, char** argv) {
  default_terminate = std::set_terminate(&terminate_on_failure);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return finish(kOutOfMemory, 1);
}

namespace {

int run(int argc, char** argv) {
  // Read before anything of ours installs a handler: a signal ignored at start (nohup) stays
  // ignored.
  support::note_start_signal_dispositions();
  // Ctrl-\ ends every command as the other ending signals do, without a core file.
  support::install_quit_stand_in();
  // Likewise the descriptors: only those the caller gave may be written through a path such
  // as /dev/fd/N. A closed standard one gets /dev/null, so that no connection or file of ours
  // takes its number and receives what is meant for it.
  support::note_start_descriptors();
  support::fill_closed_standard_descriptors();
  // A failure deep in support (no entropy, a broken ICU) is reported under our name.
  support::set_fatal_reporter(&report_fatal);
  Cli cli = parse_cli(argc, argv);  // help, version and usage errors end the run here
  // The settings and credentials files are read on every run, even one without a command.
  // The one place where the process's environment enters: handlers read it from the context.
  CliContext ctx =
      finish_context(resolve_config(std::move(cli.api_url), std::move(cli.cloud_url),
                                    std::move(cli.api_key), std::move(cli.personal_access_token),
                                    std::move(cli.namespace_), std::move(cli.organization),
                                    std::move(cli.project), cli.debug, support::process_env),
                     support::process_env);
  if (!cli.command) return finish(kMissingCommand, 2);
  // A reader that goes away (`qm sbx exec ... | head`) must end the run quietly, not kill it
  // in the middle of a write (and its clean-ups with it); the status is SIGPIPE's all the same.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write must fail with its error, so that the temporary file is
  // removed and the report says why, rather than the signal ending the run mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  auto result = dispatch_command(*cli.command, ctx, process_io());
  // A reader that went away ends every command as SIGPIPE ends other tools: silently, 141,
  // also one that shrugs off a failed write of its results (`qm version`, `qm whoami`).
  if (support::reader_went_away()) return finish({}, 128 + SIGPIPE);
  if (result) return finish({}, 0);
  ErrorOutcome outcome = error_outcome(result.error(), ctx.debug);
  // A report can carry a server's text (an error body, a service message); on a terminal its
  // control characters are shown, not obeyed.
  return finish(support::for_terminal(outcome.report, support::stderr_is_terminal()),
                outcome.status);
}

}  // namespace

}  // namespace qm::cli
