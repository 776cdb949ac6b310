#include "support/fs/read_file.hpp"

#include <fmt/format.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <utility>

#include "support/fs/start_fds.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace fs = std::filesystem;

namespace {

IoError refusal(int code, std::string text) {
  IoError e = IoError::other(std::move(text));
  e.code = std::error_code(code, std::generic_category());
  return e;
}

IoError not_regular(mode_t mode) {
  const int code = S_ISDIR(mode) ? EISDIR : S_ISFIFO(mode) || S_ISSOCK(mode) ? ESPIPE : ENODEV;
  return refusal(code, fmt::format("not a regular file: {}", file_kind(mode)));
}

IoError too_large(std::size_t limit) {
  return refusal(EFBIG, "larger than " + size_limit_text(limit));
}

IoError kernel_file() {
  return refusal(EMEDIUMTYPE, "a kernel file: its size does not tell what it holds");
}

// Whether a file's kernel file system says nothing of it by its size (see kernel_file_system).
bool on_kernel_file_system(int fd) {
  struct statfs fsinfo {};
  if (::fstatfs(fd, &fsinfo) != 0) return false;
  return kernel_file_system(static_cast<unsigned long>(fsinfo.f_type));
}

IoError changed_while_read() {
  return refusal(ESTALE, "changed while being read");
}

// An empty file elsewhere is empty, unless a read yields something or would wait: a file on a
// disk never waits. The descriptor is non-blocking, so the try returns at once either way.
bool empty_but_yields(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::pread(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ESPIPE) {
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
  }
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::expected<void, IoError> check_owner(const struct stat& st, Owner owner) {
  if (owned_as(st, owner)) return {};
  return std::unexpected(refusal(EPERM, fmt::format("owned by another user (uid {})", st.st_uid)));
}

// Why an empty file yielded data: a file on a disk that was written since it was found empty
// shows it in its status (a size, a time of change); a kernel file's stays as it was.
IoError empty_that_yields(int fd, const struct stat& found) {
  struct stat now {};
  if (::fstat(fd, &now) == 0 &&
      (now.st_size != found.st_size || now.st_mtim.tv_sec != found.st_mtim.tv_sec ||
       now.st_mtim.tv_nsec != found.st_mtim.tv_nsec || now.st_ctim.tv_sec != found.st_ctim.tv_sec ||
       now.st_ctim.tv_nsec != found.st_ctim.tv_nsec))
    return changed_while_read();
  return kernel_file();
}

int open_flags(const OpenRules& rules) {
  return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (rules.follow_links ? 0 : O_NOFOLLOW);
}

std::unexpected<IoError> open_failed(const fs::path& path, const OpenRules& rules) {
  const int err = errno;
  auto at = path_at(rules.dir_fd, path.native());
  if (!at) return std::unexpected(IoError::from_errno(err));
  // O_NOFOLLOW reports a link as ELOOP; say what it is rather than "too many levels".
  if (err == ELOOP && !rules.follow_links) {
    struct stat st {};
    if (::fstatat(at->dir, at->rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return std::unexpected(refusal(ELOOP, "a symbolic link, which is not followed here"));
    }
  }
  // A socket (or a device without a driver) cannot be opened at all: say what it is rather
  // than "No such device or address".
  if (err == ENXIO) {
    struct stat st {};
    if (::fstatat(at->dir, at->rest.c_str(), &st, rules.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) ==
            0 &&
        !S_ISREG(st.st_mode)) {
      return std::unexpected(not_regular(st.st_mode));
    }
  }
  return std::unexpected(IoError::from_errno(err));
}

// A pipe, or a character device (a terminal, /dev/null, /dev/zero, /dev/urandom): what
// `OpenRules::pipes` lets through, read as a stream of unknown length, as `cat` reads it; the
// limit bounds what an endless one costs. A disk stays refused: nothing a user pipes.
bool is_stream(const RegularFile& file) {
  return S_ISFIFO(file.st.st_mode) || S_ISCHR(file.st.st_mode);
}

// Reads a stream to its end, waiting for data as a blocking read would. The descriptor stays
// non-blocking: a FIFO opened before any writer came reads as ended at once, whereas poll(2)
// waits for the writer, as `cat` does.
std::expected<std::string, IoError> read_stream(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (auto ready = poll_fds(&p, 1, -1); !ready) return std::unexpected(std::move(ready.error()));
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) {
      if (n.error().code == std::errc::resource_unavailable_try_again) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return out;
    if (*n > limit - out.size()) return std::unexpected(too_large(limit));
    try {
      out.append(buf, *n);
    } catch (const std::bad_alloc&) {
      return std::unexpected(IoError::from_errno(ENOMEM));
    }
  }
}

}  // namespace

bool kernel_file_system(unsigned long f_type) {
  switch (f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:  // namespace handles (/proc/PID/ns/*): a read fails
    case 0x19800202:  // mqueue: a line of the queue's state, shorter than its size
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

std::string_view file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something of an unknown kind";
}

std::expected<PathAt, IoError> path_at(int dir_fd, std::string_view path) {
  PathAt at;
  at.dir = dir_fd;
  std::size_t pos = 0;
  while (path.size() - pos >= PATH_MAX) {
    // Slashes after a piece only separate: a piece of its own would be the root.
    while (pos > 0 && pos < path.size() && path[pos] == '/') ++pos;
    if (path.size() - pos < PATH_MAX) break;
    // The longest piece the system takes, ending at a slash: a name is never that long.
    const std::size_t slash = path.rfind('/', pos + PATH_MAX - 2);
    if (slash == std::string_view::npos || slash < pos)
      return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    const std::string piece(path.substr(pos, slash - pos + 1));
    UniqueFd next(::openat(at.dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(IoError::last());
    at.held = std::move(next);
    at.dir = at.held.get();
    pos = slash + 1;
  }
  at.rest = pos == path.size() && pos > 0 ? "." : std::string(path.substr(pos));
  return at;
}

std::expected<UniqueFd, IoError> open_at(int dir_fd, std::string_view path, int flags) {
  auto at = path_at(dir_fd, path);
  if (!at) return std::unexpected(std::move(at.error()));
  UniqueFd fd(::openat(at->dir, at->rest.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::last());
  return fd;
}

bool owned_as(const struct stat& st, Owner owner) {
  return owner == Owner::Anyone || st.st_uid == ::geteuid() || st.st_uid == 0;
}

namespace {

// The checks of `open_regular_file` on a file opened under `rules`.
std::expected<void, IoError> check_regular(const RegularFile& file, const OpenRules& rules) {
  if (!S_ISREG(file.st.st_mode)) return std::unexpected(not_regular(file.st.st_mode));
  if (auto owned = check_owner(file.st, rules.owner); !owned)
    return std::unexpected(std::move(owned.error()));
  if (on_kernel_file_system(file.fd.get())) return std::unexpected(kernel_file());
  if (file.st.st_size == 0 && empty_but_yields(file.fd.get()))
    return std::unexpected(empty_that_yields(file.fd.get(), file.st));
  return {};
}

std::expected<RegularFile, IoError> open_checked(const fs::path& path, const OpenRules& rules,
                                                 bool streams) {
  RegularFile file;
  auto at = path_at(rules.dir_fd, path.native());
  if (!at) return std::unexpected(std::move(at.error()));
  file.fd.reset(::openat(at->dir, at->rest.c_str(), open_flags(rules)));
  if (!file.fd.valid()) return open_failed(path, rules);
  if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(IoError::last());
  if (streams && is_stream(file)) return file;
  if (auto checked = check_regular(file, rules); !checked)
    return std::unexpected(std::move(checked.error()));
  return file;
}

}  // namespace

std::expected<RegularFile, IoError> open_regular_file(const fs::path& path,
                                                      const OpenRules& rules) {
  return open_checked(path, rules, false);
}

std::expected<std::string, IoError> read_whole(const RegularFile& file, std::size_t limit) {
  if (file.st.st_size < 0 || static_cast<std::uintmax_t>(file.st.st_size) > limit)
    return std::unexpected(too_large(limit));
  const auto size = static_cast<std::size_t>(file.st.st_size);
  std::string data;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::from_errno(ENOMEM));
  }
  auto got = pread_full(file.fd.get(), data.data(), size, 0);
  if (!got) {
    // A read that would wait is no file on a disk.
    if (got.error().code == std::errc::resource_unavailable_try_again)
      return std::unexpected(kernel_file());
    return std::unexpected(std::move(got.error()));
  }
  data.resize(*got);
  return data;
}

std::expected<NamedInput, IoError> open_named_input(const fs::path& path, const OpenRules& rules) {
  if (const auto via = descriptor_named(path); via && !open_at_start(*via))
    return std::unexpected(IoError::from_errno(EBADF));
  auto file = open_checked(path, rules, rules.pipes);
  if (!file) return std::unexpected(std::move(file.error()));
  const bool stream = rules.pipes && is_stream(*file);
  return NamedInput{std::move(*file), stream};
}

std::expected<std::string, IoError> read_named_input(const NamedInput& input, std::size_t limit) {
  if (input.stream) return read_stream(input.file.fd.get(), limit);
  return read_whole(input.file, limit);
}

std::expected<std::string, IoError> read_file(const fs::path& path, std::size_t limit,
                                              const OpenRules& rules) {
  auto input = open_named_input(path, rules);
  if (!input) return std::unexpected(std::move(input.error()));
  return read_named_input(*input, limit);
}

std::expected<std::string, IoError> read_text_file(const fs::path& path, std::size_t limit,
                                                   const OpenRules& rules) {
  auto data = read_file(path, limit, rules);
  if (data && !is_valid_utf8(*data))
    return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
  return data;
}

std::expected<UniqueFd, IoError> open_directory(const fs::path& path, const OpenRules& rules) {
  auto at = path_at(rules.dir_fd, path.native());
  if (!at) return std::unexpected(std::move(at.error()));
  UniqueFd dir(
      ::openat(at->dir, at->rest.c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW)));
  if (!dir.valid()) return open_failed(path, rules);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(IoError::last());
  if (auto owned = check_owner(st, rules.owner); !owned)
    return std::unexpected(std::move(owned.error()));
  return dir;
}

IoError read_failure(std::string_view path, const IoError& error) {
  return IoError{error.code, fmt::format("failed to read {}: {}", path, error.text())};
}

bool is_absent(const IoError& error) {
  return error.message.empty() && (error.code == std::errc::no_such_file_or_directory ||
                                   error.code == std::errc::not_a_directory);
}

bool is_not_regular(const IoError& error) {
  if (error.message.empty()) return false;
  const int code = error.code.value();
  return code == EISDIR || code == ESPIPE || code == ENODEV || code == EMEDIUMTYPE || code == ELOOP;
}

bool is_other_users(const IoError& error) {
  return !error.message.empty() && error.code.value() == EPERM;
}

bool is_changed(const IoError& error) {
  return !error.message.empty() && error.code.value() == ESTALE;
}

}  // namespace qm::support
