#pragma once

// Temporary files a command makes for itself (an archive to upload, the next version of a
// cache entry). Each is registered for removal on an interrupt before it exists, so neither
// a failure nor a signal leaves one behind.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "support/error.hpp"
#include "support/fs/fd_io.hpp"
#include "support/interrupt.hpp"

namespace qm::support {

// TMPDIR when set and not empty (a relative one is taken from the current directory),
// else /tmp.
std::filesystem::path temp_directory();

// A file created exclusively with exactly `mode` as `prefix` + 6 random letters and digits +
// `suffix` in `dir` (another name is drawn while the name is taken). It is removed when the
// object goes and on an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT), unless `rename_to` made it
// another file.
class TempFile {
 public:
  [[nodiscard]] static std::expected<TempFile, IoError> create(const std::filesystem::path& dir,
                                                               std::string_view prefix,
                                                               std::string_view suffix,
                                                               mode_t mode = 0600);
  TempFile(TempFile&& other) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() = default;

  const std::filesystem::path& path() const { return removal_->path(); }
  int fd() const { return fd_.get(); }
  void close_fd() { fd_.reset(); }

  // Flushes the data to disk, closes the file and renames it to `target`, after which it is
  // no longer removed. On failure the file is still this object's.
  [[nodiscard]] std::expected<void, IoError> rename_to(const std::filesystem::path& target);

 private:
  TempFile(std::unique_ptr<InterruptRemovedPath> removal, UniqueFd fd)
      : removal_(std::move(removal)), fd_(std::move(fd)) {}
  std::unique_ptr<InterruptRemovedPath> removal_;
  UniqueFd fd_;  // declared after `removal_`, so closed before the file is removed
};

}  // namespace qm::support
