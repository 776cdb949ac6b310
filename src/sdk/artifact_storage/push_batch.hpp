#pragma once

// The body of one chunk upload request: chunk records (raw id, big-endian length, data) in
// one buffer that is allocated once, with room for the target plus one whole record of the
// largest chunk, and emptied rather than freed after each send. So a push holds one batch
// however many it sends, and a batch never grows (and copies itself) under its last chunk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qm::sdk {

inline constexpr std::size_t kChunkRecordHeader = 36;  // 32-byte id, 4-byte length

class ChunkBatch {
 public:
  // `max_chunk`: the largest chunk a record may carry.
  ChunkBatch(std::uint64_t target, std::uint32_t max_chunk);

  // Starts a record for a chunk of `size` bytes (at most `max_chunk`) and returns where
  // its data goes; the caller fills exactly `size` bytes there before the next call.
  std::uint8_t* add(const std::array<std::uint8_t, 32>& id, std::uint32_t size);
  // Drops the record just added (its data could not be read or did not match).
  void drop_last();

  bool full() const { return size_ >= target_; }
  bool empty() const { return size_ == 0; }
  std::size_t chunks() const { return chunks_; }
  std::uint64_t data_bytes() const { return size_ - chunks_ * kChunkRecordHeader; }
  std::span<const std::uint8_t> bytes() const { return {buf_.get(), size_}; }
  // Keeps the buffer for the next batch.
  void clear();

 private:
  std::uint64_t target_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;  // allocated at the first record
  std::size_t size_ = 0, last_ = 0, chunks_ = 0;
};

}  // namespace qm::sdk
