#pragma once

// One writer for files that must never be seen half written: files
// the program keeps (settings, credentials) replaced whole, and data streamed into a path the
// user named as a destination. A regular file gets the data through a temporary file that is
// flushed to disk before it takes the file's place, so a reader (or a crash) sees either the
// old contents or the new ones, never a mix.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fs/read_file.hpp"

namespace qm::support {

// The folder that holds `file` as named: its parent, or "." for a bare name.
[[nodiscard]] std::filesystem::path directory_of(const std::filesystem::path& file);

// Creates the directory and every missing parent (mode 0777 before the umask). Succeeds
// when it exists already as a directory; fails when something else is in the way.
[[nodiscard]] std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir,
                                                          mode_t mode = 0777);

// Replaces `path` with `contents` through `StreamingFileWriter::replace`, giving the new file
// `mode`. The parent directory must exist. On failure the old file is left unchanged and no
// temporary file remains.
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                                             std::string_view contents,
                                                             mode_t mode = 0600);

// Streams data of unknown length into `path`, a destination the user named (where a command
// saves what it receives). What `path` names is decided by stat(2) on it as given, so that links
// the kernel follows (/dev/stdout, /proc/self/fd/N) lead where they lead:
// - A descriptor reached through /proc (/dev/fd/N) must be one the process was started with
//   (support/fs/start_fds.hpp); one of its own is refused ("Bad file descriptor"). One given
//   at start is written through itself, at its offset, as a shell's `>&N` would; one open for
//   reading only is refused too.
// - Our own standard output (the same file as descriptor 1) is written through descriptor 1,
//   at its offset, whatever it is; `writes_standard_output` tells the caller, whose own lines
//   then belong on standard error.
// - Anything else but a regular file (a pipe, a socket, a FIFO, a terminal, a device) is
//   opened and written in place: replacing it would turn it into a regular file.
// - A regular file the user may not open for writing is refused at once. Otherwise it gets
//   the data in a temporary file first (".NAME.qm-XXXXXXXX"), so that a failure, a writer
//   dropped uncommitted or an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) leaves it as it
//   was and removes the temporary file. `commit` renames the temporary file over the file's
//   real location, with the old owner and group as far as the process may and the old
//   permission bits but not set-user-id or set-group-id, which writing in place would clear;
//   then it flushes the directory, so the rename itself survives a crash. A file with more
//   than one hard link, another user's file in a sticky directory (/tmp), one whose directory
//   takes no new file (the temporary file is then made in $TMPDIR, else /tmp) and one without
//   a real location outside /proc and /dev are instead truncated and written in place from
//   the temporary file, so they stay the same file; an interrupt that comes once that copy has
//   begun lets it end first (`InterruptDeferral`), saying so on standard error.
// - A new path (a dangling link: where it points) is created by renaming the temporary file.
class StreamingFileWriter {
 public:
  // Errors name `path`. The temporary file's interrupt clean-up is registered before the file
  // exists and until `commit` is done with it.
  [[nodiscard]] static std::expected<StreamingFileWriter, IoError> open(
      const std::filesystem::path& path);
  // The writer of files that hold credentials, tokens or settings: whatever is at `path`
  // (a link included) is replaced by a new file of exactly `mode`. An interrupt removes the
  // temporary file, as for `open`. Errors are the system's.
  [[nodiscard]] static std::expected<StreamingFileWriter, IoError> replace(
      const std::filesystem::path& path, mode_t mode);
  // `replace` of the file `name` in the folder open as `dir_fd`: the temporary file, the rename
  // and the flush all go through that folder, so a folder renamed meanwhile cannot take them
  // elsewhere. `name` is a single component.
  [[nodiscard]] static std::expected<StreamingFileWriter, IoError> replace_in(
      int dir_fd, const std::filesystem::path& name, mode_t mode);
  StreamingFileWriter(StreamingFileWriter&&) noexcept;
  StreamingFileWriter& operator=(StreamingFileWriter&&) noexcept;
  ~StreamingFileWriter();

  // Whether the data goes to our own standard output (see above).
  bool writes_standard_output() const;

  [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes);
  // Makes the data the file's contents; the writer is done afterwards, whatever the outcome.
  [[nodiscard]] std::expected<void, IoError> commit();

  struct State;

 private:
  explicit StreamingFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The path that the chain of symbolic links `path` names ends at, whether or not that exists;
// `path` itself when it is no link. Errors name `path`.
[[nodiscard]] std::expected<std::filesystem::path, IoError> link_target(
    const std::filesystem::path& path);

// True when the path names a file-system entry of any kind, following symbolic links (a
// dangling link does not exist).
bool path_exists(const std::filesystem::path& path);

}  // namespace qm::support
