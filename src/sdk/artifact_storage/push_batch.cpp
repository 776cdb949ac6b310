#include "sdk/artifact_storage/push_batch.hpp"

#include <algorithm>
#include <cstring>

namespace qm::sdk {

BatchRing::BatchRing(std::uint64_t target, std::uint32_t max_chunk)
    : target_(target),
      // A batch is sent once it reaches the target, so it ends below target + one record.
      capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(target, SIZE_MAX / 2)) +
                kChunkRecordHeader + max_chunk) {}

bool BatchRing::has_room(std::uint32_t size) const {
  return written_ + kChunkRecordHeader + size <= handed_on_.load() + capacity_;
}

bool BatchRing::wait_room(std::uint32_t size) {
  // Woken for a stretch of records rather than for each: the sender hands bytes on in small
  // pieces, and every wake-up is a system call or two. All of the batches already taken
  // being handed on is always enough.
  constexpr std::uint64_t kStretch = 1 << 20;
  const std::uint64_t need =
      std::min(written_ + kChunkRecordHeader + size + kStretch, begin_ + capacity_);
  std::unique_lock lock(mutex_);
  if (need > capacity_) wanted_.store(need - capacity_);
  // Either this sees the sender's new position or the sender sees `wanted_` and wakes it: both
  // sides store before they load, in one order.
  room_.wait(lock, [&] { return cancelled_ || handed_on_.load() + capacity_ >= need; });
  wanted_.store(UINT64_MAX);
  return !cancelled_;
}

BatchRing::Data BatchRing::add(const std::array<std::uint8_t, 32>& id, std::uint32_t size) {
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
  std::array<std::uint8_t, kChunkRecordHeader> head;
  std::memcpy(head.data(), id.data(), id.size());
  head[32] = static_cast<std::uint8_t>(size >> 24);
  head[33] = static_cast<std::uint8_t>(size >> 16);
  head[34] = static_cast<std::uint8_t>(size >> 8);
  head[35] = static_cast<std::uint8_t>(size);
  const std::size_t h = at(written_);
  const std::size_t before_end = std::min(head.size(), capacity_ - h);
  std::memcpy(buf_.get() + h, head.data(), before_end);
  std::memcpy(buf_.get(), head.data() + before_end, head.size() - before_end);
  const std::size_t d = at(written_ + kChunkRecordHeader);
  const std::size_t first = std::min<std::size_t>(size, capacity_ - d);
  written_ += kChunkRecordHeader + size;
  chunks_ += 1;
  return {{buf_.get() + d, first}, {buf_.get(), size - first}};
}

BatchRing::Batch BatchRing::take() {
  Batch batch{begin_, written_ - begin_, chunks_, data_bytes()};
  begin_ = written_;
  chunks_ = 0;
  return batch;
}

std::size_t BatchRing::read(const Batch& batch, std::uint64_t offset, std::uint8_t* out,
                            std::size_t cap) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, batch.size - offset));
  const std::size_t from = at(batch.begin + offset);
  const std::size_t before_end = std::min(n, capacity_ - from);
  std::memcpy(out, buf_.get() + from, before_end);
  std::memcpy(out + before_end, buf_.get(), n - before_end);
  hand_on(batch.begin + offset + n);
  return n;
}

void BatchRing::release(const Batch& batch) {
  hand_on(batch.begin + batch.size);
}

void BatchRing::hand_on(std::uint64_t position) {
  if (position <= handed_on_.load()) return;
  handed_on_.store(position);
  if (position >= wanted_.load()) {
    std::lock_guard lock(mutex_);
    room_.notify_one();
  }
}

void BatchRing::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  room_.notify_all();
}

}  // namespace qm::sdk
