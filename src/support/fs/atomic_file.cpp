#include "support/fs/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "support/crypto.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/start_fds.hpp"
#include "support/interrupt.hpp"
#include "support/term/terminal.hpp"
#include "support/text/text.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace fs = std::filesystem;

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

int errno_of(const IoError& e) {
  return e.code.value() != 0 ? e.code.value() : EIO;
}

fs::path temporary_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the regular file `path` (seen as `st`) may be replaced by a rename: its real location,
// unless that is unknown (a deleted file reached through /proc, which reads "... (deleted)"),
// names another file, or lies in /proc or /dev, whose entries are not ours to replace.
std::optional<fs::path> replaceable_location(const fs::path& path, const struct stat& st) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string real(resolved);
  std::free(resolved);
  for (std::string_view system : {"/proc", "/dev"}) {
    if (real.starts_with(system) && (real.size() == system.size() || real[system.size()] == '/'))
      return std::nullopt;
  }
  struct stat again;
  if (::stat(real.c_str(), &again) != 0 || !same_file(st, again)) return std::nullopt;
  return fs::path(std::move(real));
}

// Whether the directory holding `file` is sticky (/tmp) and `file` (seen as `st`) is another
// user's there: a rename over it needs a power that root may lack too (CAP_FOWNER), and a
// temporary file given its owner could not even be removed again.
bool sticky_for_us(const fs::path& file, const struct stat& st) {
  struct stat dir;
  if (::stat(directory_of(file).c_str(), &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
  return st.st_uid != me && dir.st_uid != me;
}

}  // namespace

fs::path directory_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The descriptors belong to the thread that drives the writer. An interrupt's clean-up runs on
// another thread and only removes the temporary file, under `mutex`, so that it can never
// come between a commit and the file it commits.
struct StreamingFileWriter::State {
  enum class Way {
    Stream,  // straight into what DEST is (a pipe, a socket, a device)
    Rename,  // the temporary file becomes DEST
    CopyIn,  // the temporary file's contents are copied into DEST, which stays the same file
  };
  Way way = Way::Rename;
  fs::path named;                // as the caller named it, for errors
  fs::path target;               // the file a rename replaces
  UniqueFd dir;                  // when set, `target` and `temp` are names in this folder
  int fd = -1;                   // the data goes here
  int dest_fd = -1;              // DEST itself, for copying in
  bool name_errors = false;      // errors name DEST, a destination the user named
  bool standard_output = false;  // `fd` is our standard output
  std::unique_ptr<InterruptCleanup> on_interrupt;

  std::mutex mutex;
  fs::path temp;          // guarded by `mutex`
  bool finished = false;  // guarded by `mutex`: the temporary file is gone or committed

  // Where the names `target` and `temp` are taken from.
  int at() const { return dir.valid() ? dir.get() : AT_FDCWD; }

  // Creates the temporary file in `dir`; false with errno set when that fails, or with EINTR
  // when an interrupt's clean-up has run already.
  bool open_temp(const fs::path& dir, mode_t create_mode) {
    std::lock_guard lock(mutex);
    if (finished) {
      errno = EINTR;
      return false;
    }
    for (int attempt = 0;; ++attempt) {
      fs::path name =
          dir / fmt::format(".{}.qm-{}", target.filename().string(), hex_encode(random_bytes(4)));
      const int created =
          ::openat(at(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
      if (created >= 0) {
        fd = created;
        temp = std::move(name);
        return true;
      }
      if (errno != EEXIST || attempt > 8) return false;
    }
  }

  // Gives the temporary file `old`'s owner, group and permission bits, without set-user-id
  // or set-group-id, which writing in place would clear too; false when the process may not.
  // The bits go first: the file may no longer be ours to change once it has the owner.
  bool take_attributes_of(const struct stat& old) const {
    const mode_t mode = old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
    [[maybe_unused]] int r = ::fchmod(fd, mode);
    r = ::fchown(fd, old.st_uid, old.st_gid);
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
           (now.st_mode & 07777) == mode;
  }

  // Removes and closes the temporary file, so that another can be made; false when an
  // interrupt's clean-up has run already.
  bool drop_temp() {
    std::lock_guard lock(mutex);
    if (finished) return false;
    ::unlinkat(at(), temp.c_str(), 0);
    temp.clear();
    ::close(std::exchange(fd, -1));
    return true;
  }

  // Removes the temporary file unless it was committed already.
  void remove_temp() {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    if (!temp.empty()) ::unlinkat(at(), temp.c_str(), 0);
  }

  // DEST gets the temporary file's contents, and only those.
  std::expected<void, IoError> copy_in(int from, int to) const {
    auto fail = [&](int err) -> std::expected<void, IoError> {
      return std::unexpected(naming(named, err));
    };
    struct stat st;
    if (::fstat(from, &st) != 0) return fail(errno);
    // The room is taken before the old contents are touched, so that a full disk refuses
    // while DEST is as it was rather than halfway through it. Truncating first would give
    // that room back, so the new contents go over the old and the rest is cut off after.
    if (st.st_size > 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
      return fail(errno);
    std::string buffer(1 << 16, '\0');
    std::uint64_t offset = 0;
    for (;;) {
      auto n = pread_full(from, buffer.data(), buffer.size(), offset);
      if (!n) return fail(errno_of(n.error()));
      if (*n == 0) break;
      auto w = write_all(to, std::string_view(buffer.data(), *n));
      if (!w) return fail(errno_of(w.error()));
      offset += *n;
    }
    if (::ftruncate(to, static_cast<off_t>(offset)) != 0) return fail(errno);
    if (auto synced = sync_fd(to); !synced) return fail(errno_of(synced.error()));
    return {};
  }

  std::expected<void, IoError> commit() {
    const int fd = std::exchange(this->fd, -1);
    if (way == Way::Stream) {
      if (::close(fd) != 0) return std::unexpected(IoError::last());
      return {};
    }
    UniqueFd from(fd);
    if (way == Way::CopyIn) {
      UniqueFd to(std::exchange(dest_fd, -1));
      // Once the copy has begun, DEST is finished before an interrupt ends the process, so
      // that it and its other links hold the old contents or the new ones, never a mix; the
      // clean-up waits for the lock meanwhile.
      InterruptDeferral finishing(fmt::format("Finishing {} before exiting",
                                              for_terminal(named.string(), stderr_is_terminal())));
      std::lock_guard lock(mutex);
      if (finished) return std::unexpected(IoError::from_errno(EINTR));
      finished = true;
      auto copied = copy_in(from.get(), to.get());
      ::unlinkat(at(), temp.c_str(), 0);
      return copied;
    }
    auto synced = sync_fd(from.get());
    int err = synced ? 0 : errno_of(synced.error());
    if (::close(from.release()) != 0 && err == 0) err = errno;
    std::lock_guard lock(mutex);
    if (finished) return std::unexpected(IoError::from_errno(EINTR));
    finished = true;
    if (err == 0 && ::renameat(at(), temp.c_str(), at(), target.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlinkat(at(), temp.c_str(), 0);
      return std::unexpected(IoError::from_errno(err));
    }
    // Makes the rename itself durable; a failure here does not undo the write.
    if (dir.valid()) {
      (void)sync_fd(dir.get());
    } else if (UniqueFd dfd(
                   ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
               dfd.valid()) {
      (void)sync_fd(dfd.get());
    }
    return {};
  }

  ~State() {
    // Taking the clean-up's turn waits for one an interrupt is running, so that it never
    // outlives this state.
    if (on_interrupt) {
      on_interrupt->run_now();
      on_interrupt.reset();
    } else {
      remove_temp();
    }
    if (fd >= 0) ::close(fd);
    if (dest_fd >= 0) ::close(dest_fd);
  }
};

StreamingFileWriter::StreamingFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamingFileWriter::StreamingFileWriter(StreamingFileWriter&&) noexcept = default;
StreamingFileWriter& StreamingFileWriter::operator=(StreamingFileWriter&&) noexcept = default;
StreamingFileWriter::~StreamingFileWriter() = default;

namespace {

// The clean-up is in place before the temporary file exists, so that no signal can come
// between the two and leave the file behind.
void remove_temp_on_interrupt(StreamingFileWriter::State& state) {
  StreamingFileWriter::State* raw = &state;
  state.on_interrupt = std::make_unique<InterruptCleanup>(
      [raw] {
        raw->remove_temp();
        return true;
      },
      std::string());
}

}  // namespace

std::expected<StreamingFileWriter, IoError> StreamingFileWriter::open(const fs::path& path) {
  auto state = std::make_unique<State>();
  state->named = path;
  state->name_errors = true;
  // A descriptor of our own (a connection, a signal pipe) is not the caller's to write into;
  // as for a shell's redirection to a descriptor it was never given, there is none.
  const auto via = descriptor_named(path);
  if (via && !open_at_start(*via)) return std::unexpected(naming(path, EBADF));
  // A descriptor the caller gave (`/dev/fd/3`, `/dev/stderr`) is written through itself, at
  // its offset and with its flags, as a shell's `>&3` would: opened anew, a regular file
  // would be replaced or overwritten from its start, losing what the caller wrote there.
  if (via) {
    // One open for reading only takes no data, as for the shell: refused before any is read.
    const int flags = ::fcntl(*via, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) return std::unexpected(naming(path, EBADF));
    state->way = State::Way::Stream;
    if (struct stat st, out; *via != STDOUT_FILENO && open_at_start(STDOUT_FILENO) &&
                             ::fstat(*via, &st) == 0 && ::fstat(STDOUT_FILENO, &out) == 0)
      state->standard_output = same_file(st, out);
    else
      state->standard_output = *via == STDOUT_FILENO;
    state->fd = ::fcntl(*via, F_DUPFD_CLOEXEC, 0);
    if (state->fd < 0) return std::unexpected(naming(path, errno));
    return StreamingFileWriter(std::move(state));
  }
  struct stat old;
  if (::stat(path.c_str(), &old) != 0) {
    if (errno != ENOENT) return std::unexpected(naming(path, errno));
    // A new file; a dangling link gets it where it points.
    auto target = follow_links(path);
    if (!target) return std::unexpected(std::move(target.error()));
    state->target = *target;
    remove_temp_on_interrupt(*state);
    if (!state->open_temp(directory_of(state->target), 0666))
      return std::unexpected(naming(path, errno));
    return StreamingFileWriter(std::move(state));
  }

  // Our own standard output (`/dev/stdout > out`, `| tar x`) gets the data through descriptor
  // 1 itself, at its offset and with its flags, as any other output of ours would: a
  // descriptor of our own from offset 0 would overwrite what the caller's shell put there.
  if (struct stat out;
      open_at_start(STDOUT_FILENO) && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(old, out)) {
    state->way = State::Way::Stream;
    state->standard_output = true;
    state->fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (state->fd < 0) return std::unexpected(naming(path, errno));
    return StreamingFileWriter(std::move(state));
  }

  if (!S_ISREG(old.st_mode)) {
    // Replacing a FIFO, a device or a socket would turn it into a regular file.
    state->way = State::Way::Stream;
    state->fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (state->fd < 0) return std::unexpected(naming(path, errno));
    return StreamingFileWriter(std::move(state));
  }

  // A file the user may not open for writing is refused before anything is received, as a
  // shell's redirection refuses it, whether or not the directory would take a rename. A
  // running program (ETXTBSY) is no such case: a rename replaces it soundly.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ETXTBSY)
    return std::unexpected(naming(path, errno));

  const auto real = replaceable_location(path, old);
  state->target = real ? *real : path;
  remove_temp_on_interrupt(*state);
  // Hard links would lose their data to a rename, and a sticky directory refuses the rename
  // of another user's file; both keep DEST when it is written in place.
  if (real && old.st_nlink == 1 && !sticky_for_us(*real, old)) {
    if (state->open_temp(directory_of(*real), 0600)) {
      if (state->take_attributes_of(old)) return StreamingFileWriter(std::move(state));
      // The rename would give DEST another owner, group or mode; written in place, it keeps
      // them.
      if (!state->drop_temp()) return std::unexpected(naming(path, EINTR));
      state->dest_fd = ::open(real->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (state->dest_fd < 0) return std::unexpected(naming(path, errno));
    } else {
      const int err = errno;
      if (err == EINTR) return std::unexpected(naming(path, err));
      // A directory that takes no new files: DEST may still be writable.
      state->dest_fd = ::open(real->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (state->dest_fd < 0) return std::unexpected(naming(path, err));
    }
  } else {
    state->dest_fd = ::open(real ? real->c_str() : path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (state->dest_fd < 0) return std::unexpected(naming(path, errno));
  }
  state->way = State::Way::CopyIn;
  if (!(real && state->open_temp(directory_of(*real), 0600)) &&
      !state->open_temp(temporary_directory(), 0600))
    return std::unexpected(naming(path, errno));
  return StreamingFileWriter(std::move(state));
}

std::expected<StreamingFileWriter, IoError> StreamingFileWriter::replace(const fs::path& path,
                                                                         mode_t mode) {
  auto state = std::make_unique<State>();
  state->named = path;
  state->target = path;
  remove_temp_on_interrupt(*state);
  if (!state->open_temp(directory_of(path), 0600)) return std::unexpected(IoError::last());
  if (::fchmod(state->fd, mode) != 0) return std::unexpected(IoError::last());
  return StreamingFileWriter(std::move(state));
}

std::expected<StreamingFileWriter, IoError> StreamingFileWriter::replace_in(int dir_fd,
                                                                            const fs::path& name,
                                                                            mode_t mode) {
  auto state = std::make_unique<State>();
  state->named = name;
  state->target = name;
  // A copy of its own, so that an interrupt's clean-up can still reach the folder.
  state->dir.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!state->dir.valid()) return std::unexpected(IoError::last());
  remove_temp_on_interrupt(*state);
  if (!state->open_temp(fs::path(), 0600)) return std::unexpected(IoError::last());
  if (::fchmod(state->fd, mode) != 0) return std::unexpected(IoError::last());
  return StreamingFileWriter(std::move(state));
}

bool StreamingFileWriter::writes_standard_output() const {
  return state_->standard_output;
}

std::expected<void, IoError> StreamingFileWriter::write(std::string_view bytes) {
  auto written = write_all(state_->fd, bytes);
  if (!written && state_->way == State::Way::Stream && reader_gone(written.error()))
    note_reader_gone();
  if (!written && state_->name_errors)
    return std::unexpected(naming(state_->named, errno_of(written.error())));
  return written;
}

std::expected<void, IoError> StreamingFileWriter::commit() {
  State& s = *state_;
  auto committed = s.commit();
  // Once the temporary file is gone or in place, an interrupt has nothing left to undo.
  s.on_interrupt.reset();
  if (!committed && s.name_errors && committed.error().message.empty())
    return std::unexpected(naming(s.named, errno_of(committed.error())));
  return committed;
}

std::expected<void, IoError> write_file_atomic(const fs::path& path, std::string_view contents,
                                               mode_t mode) {
  auto file = StreamingFileWriter::replace(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(contents); !written) return written;
  return file->commit();
}

std::expected<fs::path, IoError> link_target(const fs::path& path) {
  return follow_links(path);
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qm::support
