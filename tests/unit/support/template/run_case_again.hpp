#pragma once

// Runs one test case of this binary again in a fresh process, as the template tests that limit
// the child's address space do: a fresh process, not a fork, since a fork's heap holds what
// every earlier test let go of, which the case would take again.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qm::testing {

// Runs the (disabled) case `test_name` with `env` added to this process's environment (less
// GoogleTest's own variables), `input` on its standard input and its standard output and error
// going nowhere; gives what the case wrote to descriptor 3, or how the child ended when that was
// not with status 0.
inline std::expected<std::string, std::string> run_case_again(const std::string& test_name,
                                                              const std::vector<std::string>& env,
                                                              std::string_view input) {
  // Everything the child needs is made before the fork: after it, only exec.
  const std::vector<std::string> arg_text = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                             "--gtest_filter=" + test_name};
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("GTEST_", 0) != 0) env_text.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : arg_text) argv.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return std::unexpected(std::string("pipe failed"));
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies.
    if (dup2(to_child[0], 0) < 0 || dup2(from_child[1], 3) < 0 || dup2(devnull, 1) < 0 ||
        dup2(devnull, 2) < 0)
      _exit(5);
    execve(argv[0], argv.data(), envp.data());
    _exit(6);
  }
  close(to_child[0]);
  close(from_child[1]);
  if (devnull >= 0) close(devnull);
  if (pid < 0) {
    close(to_child[1]);
    close(from_child[0]);
    return std::unexpected(std::string("fork failed"));
  }
  // The child reads all its input before it writes.
  bool sent = true;
  for (std::size_t at = 0; sent && at < input.size();) {
    const ssize_t n = write(to_child[1], input.data() + at, input.size() - at);
    sent = n > 0;
    if (sent) at += static_cast<std::size_t>(n);
  }
  close(to_child[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(from_child[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(from_child[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!sent) return std::unexpected(std::string("could not send the input"));
  if (WIFSIGNALED(status)) return std::unexpected(fmt::format("signal {}", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    return std::unexpected(fmt::format("exit status {}", WEXITSTATUS(status)));
  return text;
}

}  // namespace qm::testing
