/*
 * Pushes a whole buffer through write(), which may take only part of it at a time.
 */
#include "support/fd_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qm::support {

std::expected<bool, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Sleeps until there is room rather than spinning; the next write() shows any error.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // Reached only when SIGPIPE has not ended the process first.
    if (errno == EPIPE) return false;
    return std::unexpected(IoError::last());
  }
  return true;
}

}  // namespace qm::support
