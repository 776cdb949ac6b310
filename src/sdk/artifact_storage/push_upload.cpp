#include "sdk/artifact_storage/push_upload.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <compare>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "sdk/artifact_storage/push_batch.hpp"
#include "support/async.hpp"
#include "support/crypto.hpp"

namespace qm::sdk::push {
namespace {

std::string describe(const PushFile& file) {
  if (const auto* p = std::get_if<PushSource::Path>(&file.source.value)) return p->path;
  return file.path;
}

SdkError changed_file(const std::vector<PushFile>& files, std::size_t file) {
  return SdkError(
      support::IoError::other(fmt::format("file {} changed during push", describe(files[file]))));
}

// The reads of the batch being written and the check of their records: each read fills a
// file's pieces from the file, and each record is then hashed again from the bytes in the
// batch (the ones that go out), since uploading changed bytes under the old id would store
// data under an address it does not match. Reads run on helper threads that wake once enough
// bytes wait, and on the writer itself when the batch is complete, so that neither the reads
// nor the hashing sit on one core.
class BatchReads {
 public:
  struct Record {
    std::uint32_t chunk;
    BatchRing::Data data;
  };
  // A file's pieces from `offset`, and the records they fill.
  struct Read {
    // A file's first read, its records from `place` in the batch on.
    static Read start(std::size_t file, std::size_t place) { return {file, 0, place, place}; }
    // The read that goes on from this one in the same batch, its records from `place` on.
    Read next(std::size_t place) const { return {file, offset + bytes, segment, place}; }
    // The read that goes on from this one in a new batch.
    Read next_in_new_batch() const { return {file, offset + bytes, 0, 0}; }

    std::size_t file;
    std::uint64_t offset, bytes = 0;
    std::size_t segment;        // the place in the batch of the file's first record in it
    std::size_t first;          // the place of this read's first record
    std::vector<iovec> pieces;  // a null base: a chunk not sent, read into a scratch buffer
    std::vector<Record> records;

   private:
    Read(std::size_t file, std::uint64_t offset, std::size_t segment, std::size_t first)
        : file(file), offset(offset), segment(segment), first(first) {}
  };
  BatchReads(const PushPlan& plan, std::uint32_t max_chunk, unsigned threads)
      : files_(plan.files), table_(plan.table), max_chunk_(max_chunk), own_(max_chunk) {
    try {
      for (unsigned t = 1; t < threads; ++t) helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      // No more threads to be had: the writer does what the running helpers do not.
    }
  }
  ~BatchReads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    helpers_.clear();
  }

  void add(Read read) {
    std::lock_guard lock(mutex_);
    waiting_bytes_ += read.bytes;
    reads_.push_back(std::move(read));
    if (idle_ > 0 && claimable()) work_.notify_one();
  }

  // Waits until every read added is done and checked, then starts over for the next batch.
  // The batch's first fault, in the order a push in order meets them: a file's read before
  // its records, a changed record at its own place.
  std::optional<SdkError> finish() {
    std::unique_lock lock(mutex_);
    flushing_ = true;
    if (idle_ > 0 && claimable()) work_.notify_all();
    while (claimable()) do_some(lock, own_);
    done_.wait(lock, [&] { return done_count_ == reads_.size(); });
    reads_.clear();
    claimed_ = done_count_ = 0;
    waiting_bytes_ = 0;
    flushing_ = false;
    return failure_.take();
  }

 private:
  // A helper wakes for this much data at a time, so that a push of many small files does not
  // wake one for each.
  static constexpr std::uint64_t kStep = 1 << 20;

  // Where a fault lies, in the order a push in order meets them: by place in the batch, and
  // a file's read (at the place of the file's first record in the batch) before the record
  // there.
  struct FaultPlace {
    std::size_t place;
    enum class What : std::uint8_t { Read, Record } what;
    auto operator<=>(const FaultPlace&) const = default;
  };

  struct Worker {
    explicit Worker(std::uint32_t max_chunk)
        : scratch(std::make_unique_for_overwrite<std::uint8_t[]>(max_chunk)) {}
    support::Sha256 sha;
    std::unique_ptr<std::uint8_t[]> scratch;
    std::vector<Read> taken;
  };

  bool claimable() const {
    return claimed_ < reads_.size() && (flushing_ || waiting_bytes_ >= kStep);
  }

  // Claims about kStep bytes of reads and does them with the lock released.
  void do_some(std::unique_lock<std::mutex>& lock, Worker& w) {
    std::uint64_t bytes = 0;
    w.taken.clear();
    while (claimed_ < reads_.size() && bytes < kStep) {
      bytes += reads_[claimed_].bytes;
      w.taken.push_back(std::move(reads_[claimed_++]));
    }
    waiting_bytes_ -= std::min(waiting_bytes_, bytes);
    if (idle_ > 0 && claimable()) work_.notify_one();
    lock.unlock();
    for (auto& r : w.taken) {
      for (auto& p : r.pieces)
        if (p.iov_base == nullptr) p.iov_base = w.scratch.get();
      auto content = Content::open(files_[r.file]);
      auto read = content ? content->read_pieces(r.pieces, r.offset)
                          : std::expected<void, support::IoError>(std::unexpected(content.error()));
      if (!read) {
        failure_.set({r.segment, FaultPlace::What::Read}, SdkError(std::move(read.error())));
        continue;
      }
      for (std::size_t i = 0; i < r.records.size(); ++i) {
        const Record& rec = r.records[i];
        w.sha.update({reinterpret_cast<const char*>(rec.data.first.data()), rec.data.first.size()});
        w.sha.update(
            {reinterpret_cast<const char*>(rec.data.second.data()), rec.data.second.size()});
        if (w.sha.finish() != table_.ids[rec.chunk]) {
          failure_.set({r.first + i, FaultPlace::What::Record}, changed_file(files_, r.file));
          break;
        }
      }
    }
    lock.lock();
    done_count_ += w.taken.size();
    if (flushing_ && done_count_ == reads_.size()) done_.notify_all();
  }

  void help() {
    Worker w(max_chunk_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stop_ || claimable(); });
      --idle_;
      if (stop_) return;
      do_some(lock, w);
    }
  }

  const std::vector<PushFile>& files_;
  const ChunkTable& table_;
  std::uint32_t max_chunk_;
  Worker own_;  // the writer's
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::vector<Read> reads_;
  std::size_t claimed_ = 0, done_count_ = 0;
  support::async::FirstFailure<SdkError, FaultPlace> failure_;
  std::uint64_t waiting_bytes_ = 0;
  unsigned idle_ = 0;
  bool flushing_ = false, stop_ = false;
  std::vector<std::jthread> helpers_;  // last: joined before the rest is destroyed
};

// A batch as the writer hands it to the sender.
struct ReadyBatch {
  BatchRing::Batch bytes;
  std::optional<StreamTriple> stream;  // a streamed file's batch
  PushProgress::Uploaded progress;     // reported once it is sent
};

// Batches from the writer to the sender, in order, then the writer's end: done or its failure.
class BatchQueue {
 public:
  using End = std::expected<void, SdkError>;

  // False once the sender has given up.
  bool push(ReadyBatch batch) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    items_.emplace_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  void finish(End end) {
    std::lock_guard lock(mutex_);
    items_.emplace_back(std::move(end));
    ready_.notify_one();
  }
  std::variant<ReadyBatch, End> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::variant<ReadyBatch, End>> items_;
  bool cancelled_ = false;
};

// Which files go whole: large ones whose data is mostly missing. Decided on the missing set
// itself, before it is emptied as chunks are placed. A stream carries every chunk of its file,
// so a file goes whole only when that sends no chunk twice: none repeated within it, and
// none that an earlier stream carried. Any other file's chunks go once each in the shared
// batches.
std::vector<bool> streamed_files(const PushPlan& plan) {
  std::vector<bool> streamed(plan.per_file.size(), false);
  std::vector<bool> carried(plan.table.ids.size(), false), in_file(plan.table.ids.size(), false);
  for (std::size_t i = 0; i < plan.per_file.size(); ++i) {
    const FileChunks& f = plan.per_file[i];
    if (f.size < kStreamThresholdBytes || plan.missing.empty()) continue;
    const auto chunks = f.chunks(plan.table);
    std::uint64_t missing_bytes = 0;
    bool once = true;
    for (auto c : chunks) {
      if (carried[c] || in_file[c]) {
        once = false;
        break;
      }
      in_file[c] = true;
      if (plan.missing.contains(c)) missing_bytes += plan.table.sizes[c];
    }
    for (auto c : chunks) in_file[c] = false;
    streamed[i] = once && 2 * missing_bytes >= f.size;
    if (streamed[i])
      for (auto c : chunks) carried[c] = true;
  }
  return streamed;
}

// Uploaded so far: chunks and their data bytes.
struct UploadCounts {
  std::uint64_t chunks = 0, bytes = 0;
};

using PublishBatch = std::function<std::expected<void, SdkError>(ReadyBatch)>;

// What the writer returns once the sender has given up; never shown.
SdkError writer_stopped() {
  return SdkError::client_error("upload stopped");
}

// Step 4's batches, planned in the order they are sent and each handed to `publish` once read
// and checked: first the streamed files whole, then every chunk still missing, once, in
// shared batches. The missing set, emptied as chunks are placed, is the to-upload set (no
// copy of it is held).
std::expected<void, SdkError> write_batches(PushPlan& plan, BatchRing& ring, BatchReads& reads,
                                            const PublishBatch& publish, UploadCounts& counts) {
  const ChunkTable& table = plan.table;
  MissingChunks& to_upload = plan.missing;
  // Reads are cut at about this size, so that a large file is read on more than one thread.
  constexpr std::uint64_t kReadPiece = 1 << 20;
  // Waits for the batch's reads and checks; its first fault, if any.
  auto checked = [&]() -> std::expected<void, SdkError> {
    if (auto fault = reads.finish()) return std::unexpected(std::move(*fault));
    return {};
  };
  // Plans the reads of every chunk of a file: those that `take` accepts into records of the
  // batch, the others into a scratch buffer, since every chunk is read so that a file
  // shortened since chunking is noticed; `send` takes each full batch.
  auto upload_file = [&](std::size_t file, std::span<const std::uint32_t> chunks, auto take,
                         auto& send) -> std::expected<void, SdkError> {
    auto pending = BatchReads::Read::start(file, ring.chunks());
    // Hands the pieces gathered to the readers.
    auto read_pending = [&] {
      if (pending.pieces.empty()) return;
      auto next = pending.next(ring.chunks());
      reads.add(std::exchange(pending, std::move(next)));
    };
    for (std::size_t k = 0; k < chunks.size();) {
      do {
        const std::uint32_t c = chunks[k++];
        const std::uint32_t size = table.sizes[c];
        if (take(c)) {
          if (!ring.has_room(size)) {
            // What is planned so far is read while the sender makes room.
            read_pending();
            if (!ring.wait_room(size)) return std::unexpected(writer_stopped());
          }
          if (pending.pieces.empty()) pending.first = ring.chunks();
          const auto data = ring.add(table.ids[c], size);
          pending.pieces.push_back({data.first.data(), data.first.size()});
          if (!data.second.empty())
            pending.pieces.push_back({data.second.data(), data.second.size()});
          pending.records.push_back({c, data});
          counts.chunks += 1;
          counts.bytes += size;
        } else {
          pending.pieces.push_back({nullptr, size});
        }
        pending.bytes += size;
        if (pending.bytes >= kReadPiece) read_pending();
      } while (k < chunks.size() && !ring.full());
      read_pending();
      if (ring.full()) {
        if (auto sent = send(); !sent) return sent;
        pending = pending.next_in_new_batch();
      }
    }
    return {};
  };
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (!plan.streamed[i]) continue;
    auto& f = plan.per_file[i];

    std::string token = push_file_token(i, table.ids[f.chunks(table).front()]);
    std::uint64_t offset = 0;
    auto send = [&]() -> std::expected<void, SdkError> {
      if (auto k = checked(); !k) return k;
      ReadyBatch batch{ring.take(), StreamTriple{token, f.size, offset},
                       PushProgress::Uploaded{counts.chunks, counts.bytes}};
      offset += batch.bytes.data_bytes;
      return publish(std::move(batch));
    };
    // A stream carries every chunk of its file, each once (see `streamed_files`).
    auto every = [&](std::uint32_t c) {
      to_upload.erase(c);
      return true;
    };
    if (auto k = upload_file(i, f.chunks(table), every, send); !k) return k;
    if (!ring.empty())
      if (auto k = send(); !k) return k;
    f.file_token = std::move(token);
  }

  // Second pass: every chunk still missing, once, in shared batches.
  auto send = [&]() -> std::expected<void, SdkError> {
    if (auto k = checked(); !k) return k;
    const auto bytes = ring.take();
    return publish(
        ReadyBatch{bytes, std::nullopt, PushProgress::Uploaded{bytes.chunks, counts.bytes}});
  };
  auto still_missing = [&](std::uint32_t c) { return to_upload.erase(c); };
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (to_upload.empty()) break;
    if (auto k = upload_file(i, plan.per_file[i].chunks(table), still_missing, send); !k) return k;
  }
  if (!ring.empty()) return send();
  // Files read after the last batch was taken are still checked for their reads.
  return checked();
}

}  // namespace

// Step 4: uploads. The writer (a thread of its own) plans each batch, and it and the helpers
// read and check it, while the one before it is sent from this thread; the ring, gone when
// this returns, is not held while the commit's body is built.
std::expected<void, SdkError> upload_missing(const Session& s, PushPlan& plan,
                                             const support::FastCdc& cdc,
                                             const PushOptions& options, PushOutcome& outcome) {
  // Nothing missing: no file is streamed, and nothing is read.
  if (plan.missing.empty()) return {};
  plan.streamed = streamed_files(plan);
  // What chunking and the queries freed goes back to the system before the ring's pages are
  // touched, so the two do not add up in the peak.
  ::malloc_trim(0);
  BatchRing ring(options.batch_target_bytes, cdc.max_size());
  BatchReads reads(plan, cdc.max_size(), hash_threads(SIZE_MAX));
  UploadCounts counts;
  auto write = [&](const PublishBatch& publish) {
    return write_batches(plan, ring, reads, publish, counts);
  };
  auto send = [&](const ReadyBatch& batch) -> std::expected<void, SdkError> {
    if (auto sent = upload_chunk_batch(s, ring, batch.bytes, batch.stream); !sent) return sent;
    emit_push_progress(options.progress, PushProgress{batch.progress});
    return {};
  };
  BatchQueue queue;
  std::expected<void, SdkError> end;
  std::jthread writer;
  // Whatever ends this function, the writer stops waiting for room before it is joined.
  struct Stop {
    BatchQueue& queue;
    BatchRing& ring;
    ~Stop() {
      queue.cancel();
      ring.cancel();
    }
  } stop{queue, ring};
  try {
    writer = std::jthread([&] {
      queue.finish(write([&](ReadyBatch batch) -> std::expected<void, SdkError> {
        if (!queue.push(std::move(batch))) return std::unexpected(writer_stopped());
        return {};
      }));
    });
  } catch (const std::system_error&) {
    // No thread to be had: each batch is sent as soon as it is complete.
    end = write(send);
  }
  while (writer.joinable()) {
    auto item = queue.pop();
    if (auto* batch = std::get_if<ReadyBatch>(&item)) {
      if (auto sent = send(*batch); !sent) {
        end = std::move(sent);
        queue.cancel();
        ring.cancel();
        writer.join();
      }
      continue;
    }
    end = std::move(std::get<BatchQueue::End>(item));
    writer.join();
  }
  if (end) {
    outcome.chunks_uploaded = counts.chunks;
    outcome.bytes_uploaded = counts.bytes;
  }
  return end;
}

}  // namespace qm::sdk::push
