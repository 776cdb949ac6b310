#include "cli/app/deploy_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <span>

#include "cli/app/deploy_events.hpp"
#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"
#include "support/process.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

extern char** environ;

namespace qm::cli::app {

namespace {

CliError io(int err) {
  return CliError(support::IoError::from_errno(err));
}

// Passes `sig` on to the child and waits for it to end, up to the interrupt clean-up's limit
// or another signal (on `signals`), after which it is killed.
void stop_child(pid_t pid, int sig, int signals) {
  int status = 0;
  if (::kill(pid, sig) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + support::kInterruptCleanupLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return;
      pollfd fd{signals, POLLIN, 0};
      if (::poll(&fd, 1, 20) > 0) break;
    }
  }
  ::kill(pid, SIGKILL);
  (void)support::wait_child(pid);
}

}  // namespace

bool onprem_enabled(const std::optional<std::string>& value) {
  if (!value || !support::is_valid_utf8(*value)) return false;
  const std::string lower = support::to_lower(*value);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::expected<void, CliError> run_deploy_program(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::function<void(std::string_view)>& err, std::string_view program) {
  // Our environment with the overrides replacing variables of the same name.
  std::map<std::string, std::string> overrides(env.begin(), env.end());
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos && overrides.contains(std::string(kv.substr(0, eq)))) continue;
    env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{std::string(program)};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(io(errno));
  const support::UniqueFd read_end(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  support::close_inherited_descriptors(actions);
  // The child starts with SIGINT at its default even though we catch it meanwhile, unless
  // it was ignored when we started (nohup): then it stays ignored for both of us.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  if (!support::signal_ignored_at_start(SIGINT)) sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, argv_strings[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    if (rc == ENOENT) {
      return std::unexpected(CliError::usage(fmt::format(
          "'{}' not found on PATH. Install the Python quillmarsh package: pip install quillmarsh",
          program)));
    }
    return std::unexpected(io(rc));
  }
  // Ctrl-C stops the deploy program; catching it here lets the command report the cancel.
  // The other ending signals are passed on, so that the program is not left running alone.
  support::SignalPipe watch{std::span<const int>(support::kInterruptSignals)};
  std::string pending;
  auto handle_line = [&](std::string_view line, bool ended) -> std::expected<void, CliError> {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!support::is_valid_utf8(line)) {
      return std::unexpected(
          CliError(support::IoError::other("stream did not contain valid UTF-8")));
    }
    err(render_deploy_line(line));
    return {};
  };
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    if (auto ready = support::poll_fds(fds, watch.fd() >= 0 ? 2 : 1, -1); !ready) {
      return std::unexpected(io(ready.error().code.value()));
    }
    if (watch.fd() >= 0 && (fds[1].revents & POLLIN) != 0) {
      unsigned char sig = SIGINT;
      if (::read(watch.fd(), &sig, 1) != 1) sig = SIGINT;
      if (sig != SIGINT) {
        stop_child(pid, sig, watch.fd());
        return std::unexpected(CliError::exit_code(128 + sig));
      }
      if (::kill(pid, SIGKILL) != 0) return std::unexpected(io(errno));
      (void)support::wait_child(pid);
      return std::unexpected(CliError::cancelled());
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const auto got = support::read_some(read_end.get(), buf, sizeof buf);
    if (!got) {
      if (got.error().code.value() == EAGAIN) continue;
      return std::unexpected(io(got.error().code.value()));
    }
    if (*got == 0) break;
    pending.append(buf, *got);
    std::size_t pos = 0;
    for (std::size_t nl; (nl = pending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      if (auto r = handle_line(std::string_view(pending).substr(pos, nl - pos), true); !r) return r;
    }
    pending.erase(0, pos);
  }
  if (!pending.empty()) {
    if (auto r = handle_line(pending, false); !r) return r;
  }
  auto waited = support::wait_child(pid);
  if (!waited) return std::unexpected(io(waited.error().code.value()));
  const int status = *waited;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(CliError::exit_code(WEXITSTATUS(status)));
  }
  return std::unexpected(CliError::exit_code(1));
}

}  // namespace qm::cli::app
