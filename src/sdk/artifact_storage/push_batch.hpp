#pragma once

// The bodies of chunk upload requests: chunk records (raw id, big-endian length, data) in one
// ring buffer, allocated once with room for the target plus one whole record of the largest
// chunk. The next batch is written into the bytes that the batch being sent has already handed
// to the connection, so reading and checking it overlaps the sending, while a push still holds
// one batch's worth of memory however many it sends, and a batch never grows (and copies
// itself) under its last chunk.
//
// One thread writes records; another (or the same one, between batches) sends batches.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace qm::sdk {

inline constexpr std::size_t kChunkRecordHeader = 36;  // 32-byte id, 4-byte length

class BatchRing {
 public:
  // `max_chunk`: the largest chunk a record may carry.
  BatchRing(std::uint64_t target, std::uint32_t max_chunk);

  // Where a record's data lies: in two pieces when it wraps past the end of the buffer.
  struct Data {
    std::span<std::uint8_t> first, second;
  };
  // A batch to send: `size` bytes from position `begin` (positions count every byte written).
  struct Batch {
    std::uint64_t begin = 0, size = 0;
    std::size_t chunks = 0;
    std::uint64_t data_bytes = 0;
  };

  // Writing. A record fits when it and the bytes not yet handed on fit in the buffer; while
  // the batch being written is below the target, one always does.
  bool has_room(std::uint32_t size) const;
  // Waits until a record of `size` bytes fits; false once the sending side gave up.
  bool wait_room(std::uint32_t size);
  // Starts a record for a chunk of `size` bytes (it must fit) and returns where its data goes;
  // the caller fills it before the batch is taken.
  Data add(const std::array<std::uint8_t, 32>& id, std::uint32_t size);
  bool full() const { return written_ - begin_ >= target_; }
  bool empty() const { return written_ == begin_; }
  std::size_t chunks() const { return chunks_; }
  std::uint64_t data_bytes() const { return written_ - begin_ - chunks_ * kChunkRecordHeader; }
  // Ends the batch being written; the next one starts where it ends.
  Batch take();

  // Sending. Copies up to `cap` bytes of `batch` from `offset` into `out` and hands them on,
  // so that their room may be written again; returns the count.
  std::size_t read(const Batch& batch, std::uint64_t offset, std::uint8_t* out, std::size_t cap);
  // Hands on the whole batch, however much of it the connection took.
  void release(const Batch& batch);
  // The batches will not be sent: ends the writer's waits, now and later.
  void cancel();

 private:
  void hand_on(std::uint64_t position);
  std::size_t at(std::uint64_t position) const {
    return static_cast<std::size_t>(position % capacity_);
  }

  std::uint64_t target_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;  // allocated at the first record
  // The writer's: where the next record goes, where the batch being written starts.
  std::uint64_t written_ = 0, begin_ = 0;
  std::size_t chunks_ = 0;
  // Every byte before `handed_on_` has left for the connection (or will not be sent).
  std::atomic<std::uint64_t> handed_on_{0};
  // What `handed_on_` must reach for the waiting writer; none waits at UINT64_MAX.
  std::atomic<std::uint64_t> wanted_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable room_;
  bool cancelled_ = false;
};

}  // namespace qm::sdk
