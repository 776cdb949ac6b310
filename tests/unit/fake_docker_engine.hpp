#pragma once

// tests/fake/docker_engine.py on a Unix socket of its own, started for one test and stopped
// by its process id.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "unit/core_test_support.hpp"

extern char** environ;

namespace qm::testing {

class FakeDockerEngine {
 public:
  explicit FakeDockerEngine(std::string scenario, std::string api_version = "1.41",
                            std::string delay = "2") {
    socket_ = dir_ / "docker.sock";
    log_ = dir_ / "requests.jsonl";
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/fake/docker_engine.py";
    std::vector<std::string> args = {"python3",       script,      "--socket", socket_.string(),
                                     "--scenario",    scenario,    "--log",    log_.string(),
                                     "--api-version", api_version, "--delay",  delay};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // null pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ);
    // The socket file appears at bind, a moment before the fake listens: wait until a
    // connection is accepted (a loaded machine can take seconds to start Python).
    for (int i = 0; i < 1200 && !accepts_connections(); ++i) {
      // 1200 rounds of 25 ms add up to about 30 seconds of waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~FakeDockerEngine() {
    // kill with -1 would signal every process the user may signal, so the initial value must not
    // reach it. This body runs before dir_ is destroyed, so the child is gone by then.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  std::string host() const { return "unix://" + socket_.string(); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  bool accepts_connections() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    // sun_path also needs its closing NUL, so a path that fills it cannot be connected to; the
    // file's existence has to do then.
    if (path.size() >= sizeof(addr.sun_path)) {
      ::close(fd);
      return std::filesystem::exists(socket_);
    }
    path.copy(addr.sun_path, path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  std::filesystem::path socket_, log_;
  pid_t pid_ = -1;
};

}  // namespace qm::testing
