/*
 * Runs `git` as a child process, without a shell, and collects its standard output and standard
 * error in separate strings. Descriptors, environment and arguments are prepared first; after the
 * spawn the parent drops the child's pipe ends, drains both pipes and then reaps the child. A git
 * that exits nonzero is still a normal result, with success false.
 */
#include "cli/commands/git/fastclone/git_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qm::cli::fastclone {

namespace {

// Closes its descriptor on scope exit, so each early return releases what was opened so far; -1
// means that nothing is held.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::expected<GitOutput, support::IoError> run_git_process(
    const std::vector<std::string>& args, const std::optional<std::string>& cwd,
    const std::optional<std::string>& stdin_file) {
  Fd in;
  in.fd = ::open(stdin_file ? stdin_file->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return std::unexpected(support::IoError::last());
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes as 0, 1 and
  // 2 lose the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(support::IoError::last());
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(support::IoError::last());
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    // An inherited setting is dropped so that the 0 appended below is the only one, which stops
    // git from prompting on the terminal.
    if (std::strncmp(*e, "GIT_TERMINAL_PROMPT=", 20) != 0) env_store.emplace_back(*e);
  }
  env_store.emplace_back("GIT_TERMINAL_PROMPT=0");
  std::vector<char*> envp;
  // These pointers refer into env_store, which must not change from here until the spawn.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store{"git"};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Only the child changes directory. stdin_file is already open, so a relative one resolves
  // against the caller's directory.
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(support::IoError::from_errno(rc));
  in.reset();
  // While the parent held a write end, the pipe would never report end of file and the loop below
  // would not finish.
  out_w.reset();
  err_w.reset();

  GitOutput result;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  std::optional<support::IoError> read_error;
  // Both pipes are drained together, since git could block on a full one while the parent waited
  // on the other.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = support::IoError::last();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, which retires this stream while the other goes on.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(support::IoError::last());
  }
  if (read_error) return std::unexpected(*read_error);
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace qm::cli::fastclone
