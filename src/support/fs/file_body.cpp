/*
 * Opens a regular file once and hands out its bytes through a callback that a `StreamBody` carries
 * together with the size. Each call reads one piece, counts it in `sent` and reports the new
 * total, until `sent` reaches the size taken at opening.
 */
#include "support/fs/file_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "support/fs/fd_io.hpp"
#include "support/fs/read_file.hpp"
#include "support/fs/start_fds.hpp"

namespace qm::support {

namespace {

constexpr std::size_t kUploadPiece = 64 * 1024;

struct FileUploadSource {
  UniqueFd fd;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  UploadProgressFn progress;

  std::expected<std::size_t, IoError> read(char* buf, std::size_t cap) {
    const std::uint64_t left = size - sent;
    if (left == 0) return 0;
    // A 150000-byte file read with a large `cap` goes out as 65536, 65536 and 18928 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({cap, left, kUploadPiece}));
    auto got = read_some(fd.get(), buf, want);
    if (!got) return got;
    // Bytes are still owed here, so returning 0 would pass for a normal end.
    if (*got == 0) {
      return std::unexpected(
          IoError::other(fmt::format("{}: file shrank while it was uploaded", name)));
    }
    sent += *got;
    if (progress) progress(sent);
    return got;
  }
};

}  // namespace

std::expected<StreamBody, IoError> file_upload_body(const std::filesystem::path& path,
                                                    UploadProgressFn progress) {
  if (const auto via = descriptor_named(path); via && !open_at_start(*via))
    return std::unexpected(IoError::from_errno(EBADF));
  // The checks and every read are on this one descriptor: what was found a regular file of a
  // size is what is sent, whatever is put at the path meanwhile.
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto source = std::make_shared<FileUploadSource>();
  source->fd = std::move(file->fd);
  source->name = path.string();
  source->size = static_cast<std::uint64_t>(file->st.st_size);
  source->progress = std::move(progress);
  // Copied first, because `source` is moved into the lambda before the second member is
  // initialised.
  const std::uint64_t size = source->size;
  // `UniqueFd` cannot be copied; the shared pointer keeps the lambda copyable, and copies share
  // one position.
  return StreamBody{
      [source = std::move(source)](char* buf, std::size_t cap) { return source->read(buf, cap); },
      size};
}

}  // namespace qm::support
