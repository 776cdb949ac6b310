#pragma once

// The one way the program reads a whole local file (settings, credentials, caches, Dockerfiles,
// certificates, documents, sources) and opens a file it will stream (a pushed or uploaded
// file). A path names whatever someone put there: a link to /proc/self/pagemap or /dev/zero, a
// FIFO nobody writes, a file swapped between a check and a read, another user's file. So:
// - the file is opened without blocking and without becoming our controlling terminal;
// - everything is decided on that descriptor (fstat, fstatfs): a check and the read can never
//   be of two files;
// - anything but a regular file is refused, as is a kernel file (procfs, sysfs, tracefs and
//   their kin, or an empty file that yields data or would wait for it), whose size says nothing
//   of what a read yields; an empty file that yields data because it was written meanwhile is
//   no kernel file, and is refused as changed while being read;
// - a path longer than the system takes in one call (PATH_MAX) is opened piece by piece;
// - a size past the caller's limit is refused before anything is read, and the read never goes
//   past the size found, so memory stays within the limit whatever the file does meanwhile.
//
// Refusals carry a code as well as their text, so callers can tell them apart:
//   EISDIR, ESPIPE, ENODEV  not a regular file (a directory; a FIFO or socket; a device)
//   ELOOP                   a symbolic link where links are not followed
//   EFBIG                   larger than the limit
//   EPERM                   owned by another user (where only ours or root's will do)
//   EMEDIUMTYPE             a kernel file
//   ESTALE                  changed while being read (empty when opened, written since)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fs/fd_io.hpp"

namespace qm::support {

// Whose file may be read. A file that steers where credentials go (settings, credentials,
// caches) must be the running user's or root's: anyone else who could write it could send them
// elsewhere.
enum class Owner { Anyone, SelfOrRoot };

// Whether a file system (statfs(2)'s f_type) is one of the kernel's views (procfs, sysfs,
// tracefs and their kin: the environment, memory maps, keys, trace pipes), whose files' sizes
// say nothing of what a read yields, and whose reads may wait.
[[nodiscard]] bool kernel_file_system(unsigned long f_type);

// What a file of this mode is, as refusals and warnings name it: "a named pipe (FIFO)",
// "a socket", "a device", "a directory", "a symbolic link", "a regular file"; "something of
// an unknown kind" for the rest (an eventfd, say).
std::string_view file_kind(mode_t mode);

// Whether a file or folder of this status may be taken by `owner`'s rule.
[[nodiscard]] bool owned_as(const struct stat& st, Owner owner);

struct OpenRules {
  // Whether a symbolic link as the last component is followed. Links above it always are.
  bool follow_links = true;
  Owner owner = Owner::Anyone;
  // A relative path is taken from this directory (openat(2)).
  int dir_fd = AT_FDCWD;
  // Whether `read_file` also reads a pipe (a FIFO, a `<(...)` of the shell, /dev/stdin fed by
  // one) or a character device (a terminal, /dev/null, /dev/zero), to its end as `cat` would
  // (waiting for a FIFO's writer), within the same limit. Only for a file the user names on
  // the command line as something to read: what the program finds by itself is never waited
  // on.
  bool pipes = false;
};

// A regular file open for reading, and what fstat(2) said of it on that descriptor.
struct RegularFile {
  UniqueFd fd;
  struct stat st {};
};

// A path as the *at(2) calls take it: `dir` and `rest`, which is shorter than PATH_MAX. A
// longer path has the folders on its way opened piece by piece, as the system itself would go
// (links followed), and `held` keeps the last of them open.
struct PathAt {
  UniqueFd held;
  int dir = AT_FDCWD;
  std::string rest;
};
[[nodiscard]] std::expected<PathAt, IoError> path_at(int dir_fd, std::string_view path);

// openat(2) of a path of any length.
[[nodiscard]] std::expected<UniqueFd, IoError> open_at(int dir_fd, std::string_view path,
                                                       int flags);

// Opens `path` under `rules` and checks it, as the header says. Errors are the system's for the
// open (ENOENT, EACCES, ...) and the refusals above; none names the path.
[[nodiscard]] std::expected<RegularFile, IoError> open_regular_file(
    const std::filesystem::path& path, const OpenRules& rules = {});

// Reads the whole of `file` from its own descriptor, from the start: a size past `limit` is
// the error "larger than {limit}" before anything is read, and no byte past the size fstat
// found is read. A file that shrank meanwhile gives what it holds.
[[nodiscard]] std::expected<std::string, IoError> read_whole(const RegularFile& file,
                                                             std::size_t limit);

// A file the user named as an input, open: a regular file, or, under `rules.pipes`, a pipe or
// a character device (`stream`), whose length is known only once it has been read.
struct NamedInput {
  RegularFile file;
  bool stream = false;
};

// Opens what `path` names as `read_file` reads it, without reading anything yet: the caller
// can tell a file in a folder from a pipe or a device before it waits for any data. A path
// that reaches one of our own descriptors through /proc (/dev/fd/N) that the caller did not
// give us is refused (EBADF).
[[nodiscard]] std::expected<NamedInput, IoError> open_named_input(const std::filesystem::path& path,
                                                                  const OpenRules& rules = {});

// Reads what `open_named_input` opened: a stream to its end, more than `limit` bytes being the
// error "larger than {limit}"; a regular file as `read_whole` does.
[[nodiscard]] std::expected<std::string, IoError> read_named_input(const NamedInput& input,
                                                                   std::size_t limit);

// `open_named_input`, then `read_named_input`.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                                            std::size_t limit,
                                                            const OpenRules& rules = {});

// `read_file` of text that must be UTF-8 ("stream did not contain valid UTF-8").
[[nodiscard]] std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                                                 std::size_t limit,
                                                                 const OpenRules& rules = {});

// Opens a directory for `openat` (a link as its last component is followed unless the rules
// say not), checking its owner on the descriptor. ENOTDIR when it is something else.
[[nodiscard]] std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& path,
                                                              const OpenRules& rules = {});

// A failed open or read said with the path, as every command says it: "failed to read
// {path}: {why}", the code kept.
IoError read_failure(std::string_view path, const IoError& error);

// Whether an open or read failed because nothing is there (ENOENT, or ENOTDIR above it).
bool is_absent(const IoError& error);
// Whether it was refused for not being a regular file (any kind, kernel files included).
bool is_not_regular(const IoError& error);
// Whether it was refused for its owner.
bool is_other_users(const IoError& error);
// Whether it was refused for having been written to while it was being read.
bool is_changed(const IoError& error);

}  // namespace qm::support
