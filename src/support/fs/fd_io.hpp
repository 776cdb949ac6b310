#pragma once

// Owning, reading and writing file descriptors: the one place that knows the interrupt rule
// (a call that EINTR cut short is repeated) and the one loop that every writer goes through.

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qm::support {

// Sole owner of a file descriptor: closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying after interrupts and waiting on a descriptor that
// someone else made non-blocking. A reader that has gone away is the error EPIPE, which a
// caller passes on like any other; `reader_gone` tells it apart where it means "stop quietly".
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// Whether `error` is the end of a write whose reader has gone away (EPIPE).
bool reader_gone(const IoError& error);

// fsync(2), repeated after interrupts: EINTR says the call was cut short, not that the data
// failed to reach the disk, so asking again is sound (unlike after EIO).
[[nodiscard]] std::expected<void, IoError> sync_fd(int fd);

// One read(2) of at most `n` bytes, repeated after interrupts; 0 is the end of the file.
[[nodiscard]] std::expected<std::size_t, IoError> read_some(int fd, char* buf, std::size_t n);

// Fills `n` bytes from `offset` on, repeating short reads and interrupts; fewer only when
// the file ends first.
[[nodiscard]] std::expected<std::size_t, IoError> pread_full(int fd, char* buf, std::size_t n,
                                                             std::uint64_t offset);

// Fills `pieces`, in order, with the bytes from `offset` on, in as few calls as the system
// allows, repeating short reads and interrupts; fewer bytes than the pieces hold only when the
// file ends first. The pieces are used up on the way (their bases and lengths change).
[[nodiscard]] std::expected<std::size_t, IoError> preadv_full(int fd, std::span<iovec> pieces,
                                                              std::uint64_t offset);

// poll(2) over `count` descriptors, repeated after interrupts with the whole timeout again
// (-1 waits for ever): how many are ready, 0 when the time passed first.
[[nodiscard]] std::expected<int, IoError> poll_fds(pollfd* fds, std::size_t count, int timeout_ms);

// Reads everything up to the end of the file; a file that goes on past `limit` bytes is the
// error "larger than {limit}" (in B, KiB or MiB).
[[nodiscard]] std::expected<std::string, IoError> read_to_end(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// "1 MiB", "64 KiB", "100 B": a size limit as a user reads it.
std::string size_limit_text(std::size_t limit);

}  // namespace qm::support
