#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/crypto.hpp"
#include "support/fd_io.hpp"
#include "support/utf8.hpp"

namespace qm::support {

namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::last());
}

}  // namespace

std::expected<void, IoError> create_dir_all(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  // Only a missing parent is made first; for any other parent the mkdir below reports the
  // system's own error (ENOTDIR under a regular file, not a made-up EEXIST).
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && ::stat(parent.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto r = create_dir_all(parent, mode); !r) return r;
  }
  // mkdir applies the umask, which can only take bits away from `mode`.
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made it meanwhile. The look must not clobber mkdir's errno.
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

std::expected<void, IoError> write_file_atomic(const fs::path& path, std::string_view contents,
                                               mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + hex_encode(random_bytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  auto fail = [&]() {
    IoError e = IoError::last();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  if (::fchmod(fd, mode) != 0) return fail();
  if (auto written = write_all(fd, contents); !written || !*written) {
    if (written) errno = EPIPE;  // a pipe's reader went away
    return fail();
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    IoError e = IoError::last();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    IoError e = IoError::last();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

std::expected<std::string, IoError> read_fd(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, IoError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return read_fd(fd);
}

std::expected<std::string, IoError> read_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return last_error();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::other(std::string(kNotRegularFile)));
  }
  // Reads of a regular file never block; the flag only mattered for the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return read_fd(fd);
}

std::expected<std::string, IoError> read_text_file(const fs::path& path) {
  auto data = read_file(path);
  if (data && !is_valid_utf8(*data)) {
    return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
  }
  return data;
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qm::support
