#include "cli/fastclone/git_process.hpp"

#include <signal.h>

#include <cerrno>

#include "support/interrupt.hpp"
#include "support/process.hpp"

namespace qm::cli::fastclone {

std::expected<GitOutput, support::IoError> run_git_process(
    const std::vector<std::string>& args, const std::optional<std::string>& cwd,
    const std::optional<std::string>& stdin_file) {
  support::ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.cwd = cwd;
  spec.in = stdin_file ? support::Stdio::file(*stdin_file) : support::Stdio::null();
  spec.out = support::Stdio::pipe();
  spec.err = support::Stdio::pipe();

  // An interrupt stops every child it knows of (support/process), with whatever the child
  // started in turn; none starts once it is under way, and one whose start it came in the
  // middle of is stopped here.
  if (support::interrupt_under_way()) return std::unexpected(support::IoError::from_errno(EINTR));
  auto child = support::spawn(spec);
  if (!child) return std::unexpected(support::IoError{child.error().code, {}});
  if (support::interrupt_under_way()) (void)child->kill(SIGTERM);
  // Both pipes are read to their end at once, so that neither fills up; an interrupt that
  // stopped git ends the reading, whoever still holds them.
  auto done = child->communicate();
  if (!done) return std::unexpected(support::IoError{done.error().code, {}});
  GitOutput output;
  output.success = done->status.success();
  output.out = std::move(done->out);
  output.err = std::move(done->err);
  return output;
}

}  // namespace qm::cli::fastclone
