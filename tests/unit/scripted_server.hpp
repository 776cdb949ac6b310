#pragma once

// A server for one HTTP exchange on a Unix socket of its own, played by a thread of the test:
// it reads the request whole, keeps it, then answers as its case says. Unlike a peer in a
// process of its own, it answers as soon as the request has come, and what it read is the
// test's to look at. It waits for the client and for `finish` at most kBound, which only a
// client that never gave up would reach.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "unit/core_test_support.hpp"

namespace qm::test {

class ScriptedServer {
 public:
  static constexpr std::chrono::seconds kBound{60};
  using Answer = std::function<void(ScriptedServer&, int connection)>;

  explicit ScriptedServer(Answer answer) {
    socket_ = dir_ / "server.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    EXPECT_LT(path.size(), sizeof(addr.sun_path));
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    release_read_ = fds[0];
    release_write_ = fds[1];
    thread_ = std::thread([this, answer = std::move(answer)] {
      if (!readable(listener_)) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      if (read_request(connection)) answer(*this, connection);
      ::close(connection);
    });
  }
  ~ScriptedServer() {
    finish();
    ::close(listener_);
    ::close(release_read_);
    ::close(release_write_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  std::string host() const { return "unix://" + socket_.string(); }
  // Lets the server go and waits for its thread; then the request may be read.
  void finish() {
    if (!thread_.joinable()) return;
    [[maybe_unused]] auto n = ::write(release_write_, "x", 1);
    thread_.join();
  }
  const std::string& request() const { return request_; }
  // When the request had been read whole: after the client's start, whose clock runs from
  // before it sends.
  std::chrono::steady_clock::time_point request_read() const { return request_read_; }

  // Waits until `fd` is readable; false once released, or after kBound.
  bool readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {release_read_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(kBound.count() * 1000));
    return n > 0 && (fds[1].revents & POLLIN) == 0;
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static std::string chunk(std::string_view data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }

 private:
  // The head, then as many bytes as its Content-Length says.
  bool read_request(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = got.find("\r\nContent-Length: ");
        const std::size_t length =
            at < end ? std::stoul(got.substr(at + 18, got.find("\r\n", at + 2) - at - 18)) : 0;
        if (got.size() >= end + 4 + length) break;
      }
      if (!readable(fd)) return false;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    request_ = std::move(got);
    request_read_ = std::chrono::steady_clock::now();
    return true;
  }

  qm::testing::TempDir dir_;
  std::filesystem::path socket_;
  int listener_ = -1, release_read_ = -1, release_write_ = -1;
  std::string request_;
  std::chrono::steady_clock::time_point request_read_;
  std::thread thread_;
};

}  // namespace qm::test
