#include "support/fs/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "support/crypto.hpp"
#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"
#include "support/text/utf8.hpp"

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

namespace {

IoError naming(const fs::path& path, int err) {
  return IoError::other(fmt::format("{}: {}", path.string(), IoError::from_errno(err).text()));
}

// The path a chain of symbolic links ends at, whether or not that exists.
std::expected<fs::path, IoError> follow_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path to = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(naming(path, ec.value()));
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return std::unexpected(naming(path, ELOOP));
}

}  // namespace

struct StreamingFileWriter::State {
  fs::path named;   // as the caller named it, for errors
  fs::path target;  // after following links
  fs::path temp;    // empty when writing in place
  int fd = -1;
  std::mutex mutex;  // orders the rename against an interrupt's removal
  bool finished = false;
  std::unique_ptr<InterruptCleanup> on_interrupt;

  // Creates the temporary file beside `target`; false with errno set when that fails, or
  // with EINTR when an interrupt's clean-up has run already.
  bool open_temp(mode_t create_mode) {
    std::lock_guard lock(mutex);
    if (finished) {
      errno = EINTR;
      return false;
    }
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    for (int attempt = 0;; ++attempt) {
      temp =
          dir / fmt::format(".{}.qm-{}", target.filename().string(), hex_encode(random_bytes(4)));
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
      if (fd >= 0) return true;
      if (errno != EEXIST || attempt > 8) {
        temp.clear();
        return false;
      }
    }
  }

  // Removes the temporary file unless it was renamed already.
  void discard() {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (!temp.empty()) ::unlink(temp.c_str());
  }

  ~State() {
    on_interrupt.reset();
    discard();
  }
};

StreamingFileWriter::StreamingFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamingFileWriter::StreamingFileWriter(StreamingFileWriter&&) noexcept = default;
StreamingFileWriter& StreamingFileWriter::operator=(StreamingFileWriter&&) noexcept = default;
StreamingFileWriter::~StreamingFileWriter() = default;

std::expected<StreamingFileWriter, IoError> StreamingFileWriter::open(const fs::path& path) {
  auto state = std::make_unique<State>();
  state->named = path;
  auto target = follow_links(path);
  if (!target) return std::unexpected(std::move(target.error()));
  state->target = *target;
  struct stat old;
  const bool exists = ::stat(state->target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    state->fd = ::open(state->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (state->fd < 0) return std::unexpected(naming(path, errno));
    return StreamingFileWriter(std::move(state));
  }
  // The clean-up is in place before the temporary file exists, so that no signal can come
  // between the two and leave the file behind.
  State* raw = state.get();
  state->on_interrupt = std::make_unique<InterruptCleanup>(
      [raw] {
        raw->discard();
        return true;
      },
      std::string());
  if (!state->open_temp(0666)) return std::unexpected(naming(path, errno));
  if (exists) ::fchmod(state->fd, old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID));
  return StreamingFileWriter(std::move(state));
}

std::expected<StreamingFileWriter, IoError> StreamingFileWriter::replace(const fs::path& path,
                                                                         mode_t mode) {
  auto state = std::make_unique<State>();
  state->named = path;
  state->target = path;
  if (!state->open_temp(0600)) return std::unexpected(IoError::last());
  if (::fchmod(state->fd, mode) != 0) {
    const int err = errno;
    state->discard();
    return std::unexpected(IoError::from_errno(err));
  }
  return StreamingFileWriter(std::move(state));
}

std::expected<void, IoError> StreamingFileWriter::write(std::string_view bytes) {
  auto written = write_all(state_->fd, bytes);
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return std::unexpected(IoError::from_errno(EPIPE));
  return {};
}

std::expected<void, IoError> StreamingFileWriter::commit() {
  State& s = *state_;
  auto fail = [&](int err) -> std::expected<void, IoError> {
    s.discard();
    return std::unexpected(IoError::from_errno(err));
  };
  if (s.temp.empty()) {
    std::lock_guard lock(s.mutex);
    s.finished = true;
    if (::close(std::exchange(s.fd, -1)) != 0) return std::unexpected(IoError::last());
    return {};
  }
  if (::fsync(s.fd) != 0) return fail(errno);
  std::lock_guard lock(s.mutex);
  if (s.finished) return std::unexpected(IoError::from_errno(EINTR));
  s.finished = true;
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0 || ::rename(s.temp.c_str(), s.target.c_str()) != 0) {
    const int err = errno;
    ::unlink(s.temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  // Makes the rename itself durable; a failure here does not undo the write.
  fs::path dir = s.target.parent_path();
  if (dir.empty()) dir = ".";
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.valid()) {
    ::fsync(dfd.get());
  }
  return {};
}

std::expected<void, IoError> write_file_atomic(const fs::path& path, std::string_view contents,
                                               mode_t mode) {
  auto file = StreamingFileWriter::replace(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(contents); !written) return written;
  return file->commit();
}

namespace {

std::expected<std::string, IoError> read_fd(int fd) {
  UniqueFd owned(fd);
  return read_to_end(owned.get());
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
