#pragma once

// Streaming tar and gzip writers. The tar writer emits GNU-format headers (magic "ustar ",
// a long name in a preceding 'L' entry, numbers in octal or, when too large, in the GNU
// base-256 form) into any byte sink; the gzip writer compresses into a file descriptor as
// one member with a bare header (no name, mtime 0, OS byte 255). Neither holds more than a
// small buffer, whatever the size of the data.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qm::support {

class GzipWriter {
 public:
  // Writes to `fd`, which stays the caller's to close. `level` 0-9 as zlib has it.
  [[nodiscard]] static std::expected<GzipWriter, IoError> to_fd(int fd, int level = 1);

  GzipWriter(GzipWriter&&) noexcept;
  GzipWriter& operator=(GzipWriter&&) noexcept;
  ~GzipWriter();

  [[nodiscard]] std::expected<void, IoError> write(std::string_view data);
  // Flushes the compressor and writes the trailer. Nothing may be written afterwards.
  [[nodiscard]] std::expected<void, IoError> finish();

  struct State;

 private:
  explicit GzipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct TarHeader {
  std::string name;        // any length; beyond 100 bytes it travels in a long-name entry
  std::uint64_t mode = 0;  // written whole, file-type bits included (0100644)
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds; a negative time is written as 0
  char type = '0';         // '0' regular file, '5' directory, ...
};

// The header block(s) of an entry: 512 bytes, or a long-name entry (its header and the
// name's blocks) followed by the 512-byte header.
std::string tar_header_blocks(const TarHeader& header);

class TarWriter {
 public:
  using Sink = std::function<std::expected<void, IoError>(std::string_view)>;
  explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}

  // Starts an entry; its `size` bytes must follow through `write_data`.
  [[nodiscard]] std::expected<void, IoError> begin_entry(const TarHeader& header);
  [[nodiscard]] std::expected<void, IoError> write_data(std::string_view data);
  // Pads the entry's data to a whole block.
  [[nodiscard]] std::expected<void, IoError> end_entry();
  // The two zero blocks that end an archive.
  [[nodiscard]] std::expected<void, IoError> finish();

 private:
  Sink sink_;
  std::uint64_t entry_written_ = 0;
};

}  // namespace qm::support
