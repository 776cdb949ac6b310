#include "cli/fastclone/git_process.hpp"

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
  auto out = support::run(spec);
  if (!out) return std::unexpected(support::IoError{out.error().code, {}});
  return GitOutput{out->status.success(), std::move(out->out), std::move(out->err)};
}

}  // namespace qm::cli::fastclone
