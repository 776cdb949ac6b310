#pragma once

// Writing to a file descriptor, the one loop that every writer of the program goes through.

#include <expected>
#include <string_view>

#include "support/error.hpp"

namespace qm::support {

// Writes all of `bytes` to `fd`, retrying after interrupts and waiting on a descriptor that
// someone else made non-blocking. False when the reader has gone away (EPIPE).
[[nodiscard]] std::expected<bool, IoError> write_all(int fd, std::string_view bytes);

}  // namespace qm::support
