#include "support/fs/file_body.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/fs/fd_io.hpp"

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
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({cap, left, kUploadPiece}));
    auto got = read_some(fd.get(), buf, want);
    if (!got) return got;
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
  auto source = std::make_shared<FileUploadSource>();
  source->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source->fd.valid()) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(source->fd.get(), &st) != 0) return std::unexpected(IoError::last());
  source->name = path.string();
  source->size = static_cast<std::uint64_t>(st.st_size);
  source->progress = std::move(progress);
  const std::uint64_t size = source->size;
  return StreamBody{
      [source = std::move(source)](char* buf, std::size_t cap) { return source->read(buf, cap); },
      size};
}

}  // namespace qm::support
