/*
 * Wraps the POSIX read, write, fsync and poll calls in loops that retry after EINTR and return
 * other failures as an IoError built from errno. A short transfer moves the position on and the
 * loop asks for the rest, until the work is done or the file ends. `read_to_end` builds on
 * `read_some`. Nothing is kept between calls, and these functions leave the descriptor open;
 * closing belongs to `UniqueFd`.
 */
#include "support/fs/fd_io.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qm::support {

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The result of poll is not looked at: the write is tried again either way and reports any
      // real error itself.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(IoError::last());
  }
  return {};
}

bool reader_gone(const IoError& error) {
  return error.code == std::errc::broken_pipe;
}

std::expected<void, IoError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<std::size_t, IoError> read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<int, IoError> poll_fds(pollfd* fds, std::size_t count, int timeout_ms) {
  for (;;) {
    const int n = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (n >= 0) return n;
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<std::size_t, IoError> pread_full(int fd, char* buf, std::size_t n,
                                               std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(IoError::last());
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

std::expected<std::size_t, IoError> preadv_full(int fd, std::span<iovec> pieces,
                                                std::uint64_t offset) {
  std::size_t done = 0;
  // Empty pieces are skipped before each call, so a result of 0 means the end of the file, not
  // that nothing was asked for.
  for (;;) {
    while (!pieces.empty() && pieces.front().iov_len == 0) pieces = pieces.subspan(1);
    if (pieces.empty()) return done;
    const ssize_t r =
        ::preadv(fd, pieces.data(), static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX)),
                 static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(IoError::last());
    if (r == 0) return done;
    auto n = static_cast<std::size_t>(r);
    done += n;
    // With pieces of 4 and 8 bytes and 6 read, the first is dropped and the second starts 2 bytes
    // further on with 6 left.
    while (!pieces.empty() && n >= pieces.front().iov_len) {
      n -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (n > 0) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + n;
      pieces.front().iov_len -= n;
    }
  }
}

std::string size_limit_text(std::size_t limit) {
  // Only exact multiples get the larger unit: 1572864 gives "1536 KiB" and 1536 gives "1536 B".
  if (limit >= (1 << 20) && limit % (1 << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  if (limit >= (1 << 10) && limit % (1 << 10) == 0) return fmt::format("{} KiB", limit >> 10);
  return fmt::format("{} B", limit);
}

std::expected<std::string, IoError> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    // `out` never grows past `limit`, so the subtraction cannot wrap; a file of exactly `limit`
    // bytes still passes.
    if (*n > limit - out.size())
      return std::unexpected(IoError::other("larger than " + size_limit_text(limit)));
    out.append(buf, *n);
  }
}

}  // namespace qm::support
