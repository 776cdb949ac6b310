#include "cli/fastclone/git_process.hpp"

#include <poll.h>
#include <signal.h>

#include <cerrno>

#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"
#include "support/process.hpp"

namespace qm::cli::fastclone {

namespace {

// Both pipes of `child` read to their end, at once so that neither fills up.
std::expected<void, support::IoError> drain(const support::Child& child, std::string& out,
                                            std::string& err) {
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[2];
    int map[2];
    std::size_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count] = {fds[i], POLLIN, 0};
      map[count++] = i;
    }
    if (auto ready = support::poll_fds(polls, count, -1); !ready)
      return std::unexpected(ready.error());
    for (std::size_t k = 0; k < count; ++k) {
      if (polls[k].revents == 0) continue;
      const int i = map[k];
      auto n = support::read_some(fds[i], buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0)
        fds[i] = -1;
      else
        sinks[i]->append(buf, *n);
    }
  }
  return {};
}

}  // namespace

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

  // An interrupt stops every child it knows of (support/process); none starts once it is
  // under way, and one whose start it came in the middle of is stopped here.
  if (support::interrupt_under_way()) return std::unexpected(support::IoError::from_errno(EINTR));
  auto child = support::spawn(spec);
  if (!child) return std::unexpected(support::IoError{child.error().code, {}});
  if (support::interrupt_under_way()) (void)child->kill(SIGTERM);
  GitOutput output;
  if (auto read = drain(*child, output.out, output.err); !read)
    return std::unexpected(read.error());
  auto status = child->wait();
  if (!status) return std::unexpected(support::IoError{status.error().code, {}});
  output.success = status->success();
  return output;
}

}  // namespace qm::cli::fastclone
