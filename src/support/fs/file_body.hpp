#pragma once

// The body of a file upload, read piece by piece so memory stays flat whatever the file's size.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "support/error.hpp"
#include "support/net/http.hpp"

namespace qm::support {

// Hears the bytes sent so far after every read.
using UploadProgressFn = std::function<void(std::uint64_t sent)>;

// The file is opened as `open_regular_file` opens it (links followed), so anything but a
// regular file is refused by what it is; a kernel file among them, whose size says nothing of
// what it yields, is never sent as an empty body. A path that reaches one of our own
// descriptors (/dev/fd/N) that the caller did not give us is refused (EBADF).
// Content-Length is the file's size when it is opened and reads stop there, so a file that
// grows is sent as it was; one that shrinks meanwhile fails the request with an error naming
// it rather than sending a short body. Opening errors are the system's own.
[[nodiscard]] std::expected<StreamBody, IoError> file_upload_body(const std::filesystem::path& path,
                                                                  UploadProgressFn progress = {});

}  // namespace qm::support
