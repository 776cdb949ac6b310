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

// Content-Length is the file's size when it is opened and reads stop there, so a file that
// grows is sent as it was; one that shrinks meanwhile fails the request with an error naming
// it rather than sending a short body. Opening errors are the system's own.
[[nodiscard]] std::expected<StreamBody, IoError> file_upload_body(const std::filesystem::path& path,
                                                                  UploadProgressFn progress = {});

}  // namespace qm::support
