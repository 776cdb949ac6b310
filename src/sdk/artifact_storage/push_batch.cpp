#include "sdk/artifact_storage/push_batch.hpp"

#include <algorithm>
#include <cstring>

namespace qm::sdk {

ChunkBatch::ChunkBatch(std::uint64_t target, std::uint32_t max_chunk)
    : target_(target),
      // A batch is sent once it reaches the target, so it ends below target + one record.
      capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(target, SIZE_MAX / 2)) +
                kChunkRecordHeader + max_chunk) {}

std::uint8_t* ChunkBatch::add(const std::array<std::uint8_t, 32>& id, std::uint32_t size) {
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
  std::uint8_t* record = buf_.get() + size_;
  std::memcpy(record, id.data(), id.size());
  record[32] = static_cast<std::uint8_t>(size >> 24);
  record[33] = static_cast<std::uint8_t>(size >> 16);
  record[34] = static_cast<std::uint8_t>(size >> 8);
  record[35] = static_cast<std::uint8_t>(size);
  last_ = size_;
  size_ += kChunkRecordHeader + size;
  chunks_ += 1;
  return record + kChunkRecordHeader;
}

void ChunkBatch::drop_last() {
  size_ = last_;
  chunks_ -= 1;
}

void ChunkBatch::clear() {
  size_ = last_ = chunks_ = 0;
}

}  // namespace qm::sdk
