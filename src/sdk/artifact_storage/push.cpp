#include "sdk/artifact_storage/push.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "sdk/artifact_storage/push_batch.hpp"
#include "sdk/artifact_storage/records.hpp"
#include "support/async.hpp"
#include "support/crypto.hpp"
#include "support/fastcdc.hpp"
#include "support/fs/fd_io.hpp"

namespace qm::sdk {
namespace {

using ChunkId = std::array<std::uint8_t, 32>;

struct ChunkRef {
  ChunkId id;
  std::uint32_t size;
};

// Every distinct chunk of the push, sorted by id. Files name their chunks by index into it
// (4 bytes a chunk instead of the id and size, 36), all in one list rather than one small
// allocation a file, so each id is held once however many files share it, and a chunk is
// found without a search.
struct ChunkTable {
  std::vector<ChunkId> ids;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> chunks;  // every file's chunks, in file order, as indices

  std::size_t find(const ChunkId& id) const {
    auto it = std::ranges::lower_bound(ids, id);
    return it != ids.end() && *it == id ? static_cast<std::size_t>(it - ids.begin()) : SIZE_MAX;
  }
};

// The chunks the service lacks, as marks on the chunk table: a bit each instead of a
// hash-set node each, which for a large push is most of its memory beside the batch. Ids
// the service names that the push never asked about are kept apart, so that they count as
// a set of them would.
class MissingChunks {
 public:
  explicit MissingChunks(const ChunkTable& table)
      : table_(&table), marks_(table.ids.size(), false) {}

  void insert(const ChunkId& id) {
    if (auto i = table_->find(id); i != SIZE_MAX) {
      if (!marks_[i]) {
        marks_[i] = true;
        count_ += 1;
      }
    } else if (others_.insert(id).second) {
      count_ += 1;
    }
  }
  bool contains(std::uint32_t chunk) const { return marks_[chunk]; }
  // True when the chunk was still marked.
  bool erase(std::uint32_t chunk) {
    if (!marks_[chunk]) return false;
    marks_[chunk] = false;
    count_ -= 1;
    return true;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Frees the marks.
  void clear() {
    marks_ = {};
    others_ = {};
    count_ = 0;
  }

 private:
  const ChunkTable* table_;
  std::vector<bool> marks_;
  std::set<ChunkId> others_;
  std::size_t count_ = 0;
};

// One opening of a file's content: a local file read with plain reads, or a byte buffer.
class Content {
 public:
  // Every fault names the file: a push of many files is otherwise no help to find it.
  static std::expected<Content, support::IoError> open(const PushFile& file) {
    Content c;
    if (const auto* p = std::get_if<PushSource::Path>(&file.source.value)) {
      c.name_ = &p->path;
      c.fd_.reset(::open(p->path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!c.fd_.valid()) return std::unexpected(c.fault(support::IoError::last()));
    } else {
      c.bytes_ = &std::get<PushSource::Bytes>(file.source.value).data;
    }
    return c;
  }
  Content(Content&&) noexcept = default;
  Content& operator=(Content&&) = delete;

  // Up to `cap` bytes; 0 at the end.
  std::expected<std::size_t, support::IoError> read(std::uint8_t* buf, std::size_t cap) {
    if (bytes_ != nullptr) {
      std::size_t n = std::min(cap, bytes_->size() - pos_);
      std::memcpy(buf, bytes_->data() + pos_, n);
      pos_ += n;
      return n;
    }
    auto n = support::read_some(fd_.get(), reinterpret_cast<char*>(buf), cap);
    if (!n) return std::unexpected(fault(n.error()));
    return *n;
  }

  // Fills every piece, in order, with the bytes from `offset` on; a short content is an
  // error. Pieces of one file are read with as few calls as the system allows.
  std::expected<void, support::IoError> read_pieces(std::span<iovec> pieces, std::uint64_t offset) {
    std::size_t want = 0, got = 0;
    for (const auto& p : pieces) want += p.iov_len;
    if (bytes_ != nullptr) {
      auto at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_->size()));
      for (const auto& p : pieces) {
        const std::size_t n = std::min(p.iov_len, bytes_->size() - at);
        std::memcpy(p.iov_base, bytes_->data() + at, n);
        at += n;
        got += n;
        if (n < p.iov_len) break;
      }
    } else {
      auto n = support::preadv_full(fd_.get(), pieces, offset);
      if (!n) return std::unexpected(fault(n.error()));
      got = *n;
    }
    if (got < want) {
      return std::unexpected(support::IoError::other(
          fmt::format("file {} changed during push: it is shorter than when it was read",
                      name_ ? *name_ : std::string())));
    }
    return {};
  }

 private:
  Content() = default;
  support::IoError fault(const support::IoError& e) const {
    return support::IoError{e.code, fmt::format("failed to read {}: {}", *name_, e.text())};
  }
  const std::string* name_ = nullptr;  // a local file's path
  support::UniqueFd fd_;
  const std::string* bytes_ = nullptr;
  std::size_t pos_ = 0;
};

std::string describe(const PushFile& file) {
  if (const auto* p = std::get_if<PushSource::Path>(&file.source.value)) return p->path;
  return file.path;
}

std::string hex_id(const ChunkId& id) {
  return support::hex_encode(id);
}

std::expected<support::Response, SdkError> send_push_request(const ArtifactStorageClient& client,
                                                             RequestBuilder builder) {
  auto response = send_git(client, std::move(builder));
  if (!response) return std::unexpected(std::move(response.error()));
  auto status = response->status();
  if (status < 200 || status > 299) {
    return std::unexpected(server_error_of(*response));
  }
  return std::move(*response);
}

template <typename T>
std::expected<T, SdkError> read_push_reply(support::Response& response) {
  auto body = response.bytes();
  if (!body) {
    return std::unexpected(
        SdkError::client_error(fmt::format("bad response body: {}", body.error().text())));
  }
  auto value = support::decode_json<T>(*body);
  if (!value) {
    return std::unexpected(
        SdkError::client_error("bad response body: error decoding response body"));
  }
  return std::move(*value);
}

struct Session {
  const ArtifactStorageClient& client;
  std::string_view project, repo, user, token;
  std::string session_id;

  GitRequest request(std::string method, std::string_view suffix) const {
    return repo_request(client, std::move(method), project, repo, suffix, user, token);
  }
};

struct FileChunks {
  std::vector<ChunkRef> refs;        // as cut, until they are indexed
  std::size_t first = 0, count = 0;  // the file's place in the table's list of chunks
  std::uint64_t size = 0;
  std::optional<std::string> file_token;

  std::span<const std::uint32_t> chunks(const ChunkTable& table) const {
    return std::span(table.chunks).subspan(first, count);
  }
};

// `sha` starts over after each digest, so one per thread serves every chunk.
ChunkId chunk_id(support::Sha256& sha, const std::uint8_t* data, std::size_t size) {
  sha.update({reinterpret_cast<const char*>(data), size});
  return sha.finish();
}

// Hashing threads: one per core, at most eight and no more than there is work for.
unsigned hash_threads(std::size_t items) {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min({cores, std::size_t{8}, items})));
}

// Step 2 over all files at once: each file is read once, through a chunker buffer that its
// thread reuses, and each chunk hashed as it is cut; the chunk lists land in file order.
std::expected<void, SdkError> chunk_files(const std::vector<PushFile>& files,
                                          const support::FastCdc& cdc,
                                          std::vector<FileChunks>& per_file) {
  const unsigned threads = hash_threads(files.size());
  struct Worker {
    explicit Worker(const support::FastCdc& cdc) : stream(cdc, {}) {}
    support::FastCdcStream stream;
    support::Sha256 sha;
    std::vector<ChunkRef> chunks;  // grows here, reused; each file keeps an exact copy
  };
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(cdc));
  support::async::FirstFailure<SdkError> failure;
  support::async::run_parallel(files.size(), threads, [&](std::size_t i, unsigned thread) {
    if (failure.moot(i)) return;
    auto content = Content::open(files[i]);
    if (!content) return failure.set(i, SdkError(std::move(content.error())));
    Worker& w = *workers[thread];
    w.stream.reset([&](std::uint8_t* buf, std::size_t cap) { return content->read(buf, cap); });
    FileChunks& out = per_file[i];
    w.chunks.clear();
    for (;;) {
      auto chunk = w.stream.next();
      if (!chunk) {
        return failure.set(
            i, SdkError::client_error(fmt::format("chunking failed: {}", chunk.error().text())));
      }
      if (chunk->empty()) break;
      w.chunks.push_back({chunk_id(w.sha, chunk->data(), chunk->size()),
                          static_cast<std::uint32_t>(chunk->size())});
      out.size += chunk->size();
    }
    out.refs.assign(w.chunks.begin(), w.chunks.end());
    w.stream.reset({});
  });
  if (auto error = failure.take()) return std::unexpected(std::move(*error));
  return {};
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
    std::size_t file;
    std::uint64_t offset = 0, bytes = 0;
    std::size_t segment = 0;    // the place in the batch of the file's first record in it
    std::size_t first = 0;      // the place of this read's first record
    std::vector<iovec> pieces;  // a null base: a chunk not sent, read into a scratch buffer
    std::vector<Record> records;
  };
  BatchReads(const std::vector<PushFile>& files, const ChunkTable& table, std::uint32_t max_chunk,
             unsigned threads)
      : files_(files), table_(table), max_chunk_(max_chunk), own_(max_chunk) {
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

  // A read's fault ranks before its records': the read of a file whose first record in the
  // batch is at `place` is at 2 * place, the record at `place` at 2 * place + 1.
  static std::size_t read_rank(std::size_t place) { return 2 * place; }
  static std::size_t record_rank(std::size_t place) { return 2 * place + 1; }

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
        failure_.set(read_rank(r.segment), SdkError(std::move(read.error())));
        continue;
      }
      for (std::size_t i = 0; i < r.records.size(); ++i) {
        const Record& rec = r.records[i];
        w.sha.update({reinterpret_cast<const char*>(rec.data.first.data()), rec.data.first.size()});
        w.sha.update(
            {reinterpret_cast<const char*>(rec.data.second.data()), rec.data.second.size()});
        if (w.sha.finish() != table_.ids[rec.chunk]) {
          failure_.set(record_rank(r.first + i), changed_file(files_, r.file));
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
  support::async::FirstFailure<SdkError> failure_;
  std::uint64_t waiting_bytes_ = 0;
  unsigned idle_ = 0;
  bool flushing_ = false, stop_ = false;
  std::vector<std::jthread> helpers_;  // last: joined before the rest is destroyed
};

// One string as compact JSON, invalid UTF-8 replaced as the request builder does.
void append_json_string(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The commit request body, written straight out in the key order of the service's record: a
// tree of JSON values for every chunk of a large push would cost many times the text.
std::string commit_body(const std::vector<PushFile>& files, const std::vector<FileChunks>& per_file,
                        const ChunkTable& table, const std::string& session_id,
                        const PushOptions& options) {
  std::string out = "{\"branch\":";
  append_json_string(out, options.branch);
  out += ",\"message\":";
  append_json_string(out, options.message);
  out += ",\"session_id\":";
  append_json_string(out, session_id);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += i == 0 ? "{\"path\":" : ",{\"path\":";
    append_json_string(out, files[i].path);
    out += ",\"chunks\":[";
    bool first = true;
    for (auto c : per_file[i].chunks(table)) {
      fmt::format_to(std::back_inserter(out), "{}{{\"hash\":\"{}\",\"size\":{}}}", first ? "" : ",",
                     hex_id(table.ids[c]), table.sizes[c]);
      first = false;
    }
    out += ']';
    if (per_file[i].file_token) {
      out += ",\"file_token\":";
      append_json_string(out, *per_file[i].file_token);
    }
    out += '}';
  }
  out += ']';
  if (options.base) {
    out += ",\"base\":";
    append_json_string(out, *options.base);
  }
  if (options.expect_oid) {
    out += ",\"expect_oid\":";
    append_json_string(out, *options.expect_oid);
  }
  out += '}';
  return out;
}

// A batch as the writer hands it to the sender.
struct ReadyBatch {
  BatchRing::Batch bytes;
  // A streamed file's batch: its token, its size and where the batch's data starts in it.
  std::optional<std::string> file_token;
  std::uint64_t file_total = 0, file_offset = 0;
  PushProgress::Uploaded progress;  // reported once it is sent
};

// Sends a batch straight from the ring, handing its bytes on as the connection takes them.
std::expected<void, SdkError> upload_chunk_batch(const Session& s, BatchRing& ring,
                                                 const ReadyBatch& batch,
                                                 const PushOptions& options) {
  std::string suffix =
      batch.file_token
          ? fmt::format("ingest/sessions/{}/chunks?file={}&file_total={}&file_offset={}",
                        s.session_id, *batch.file_token, batch.file_total, batch.file_offset)
          : fmt::format("ingest/sessions/{}/chunks", s.session_id);
  auto req = s.request("PUT", suffix);
  req.builder.body(support::StreamBody{
      [&ring, bytes = batch.bytes, pos = std::uint64_t{0}](
          char* buf, std::size_t cap) mutable -> std::expected<std::size_t, support::IoError> {
        std::size_t n = ring.read(bytes, pos, reinterpret_cast<std::uint8_t*>(buf), cap);
        pos += n;
        return n;
      },
      batch.bytes.size});
  auto response = send_push_request(s.client, std::move(req.builder));
  ring.release(batch.bytes);
  if (!response) return std::unexpected(std::move(response.error()));
  emit_push_progress(options.progress, PushProgress{batch.progress});
  return {};
}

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

}  // namespace

PushOptions default_push_options() {
  return PushOptions{};
}

void emit_push_progress(const PushProgressCallback& callback, PushProgress event) {
  if (callback) callback(std::move(event));
}

std::expected<ChunkId, std::string> decode_chunk_id(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected("Odd number of digits");
  if (hex.size() != 64) return std::unexpected("Invalid string length");
  ChunkId id{};
  for (std::size_t i = 0; i < 64; ++i) {
    int v = support::hex_value(static_cast<unsigned char>(hex[i]));
    if (v < 0)
      return std::unexpected(fmt::format("Invalid character '{}' at position {}", hex[i], i));
    id[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : id[i / 2] | v);
  }
  return id;
}

std::string push_file_token(std::size_t index, const ChunkId& first_chunk) {
  return fmt::format("f{}-{}", index, support::hex_encode(first_chunk.data(), 8));
}

namespace {

// Step 1: the ingest session.
std::expected<IngestSessionWire, SdkError> start_session(const Session& s) {
  auto req = s.request("POST", "ingest/sessions");
  auto response = send_push_request(s.client, std::move(req.builder));
  if (!response) return std::unexpected(std::move(response.error()));
  return read_push_reply<IngestSessionWire>(*response);
}

// The chunk table of every file's chunks, each file's list replaced by indices into it. One
// sort of every chunk with its place gives each its index without a search.
ChunkTable index_chunks(std::vector<FileChunks>& per_file, std::uint64_t total_chunks) {
  struct Placed {
    ChunkRef ref;
    std::size_t at;  // place among all chunks, in file order
  };
  std::vector<Placed> all;
  all.reserve(total_chunks);
  for (auto& f : per_file) {
    f.first = all.size();
    f.count = f.refs.size();
    for (const auto& c : f.refs) all.push_back({c, all.size()});
    f.refs = {};
  }
  std::ranges::sort(all, [](const Placed& a, const Placed& b) { return a.ref.id < b.ref.id; });
  // Exact sizes, so that no list grows (and copies itself) while `all` is still held.
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < all.size(); ++k)
    if (k == 0 || all[k].ref.id != all[k - 1].ref.id) distinct += 1;
  ChunkTable table;
  table.ids.reserve(distinct);
  table.sizes.reserve(distinct);
  table.chunks.resize(all.size());
  for (const auto& p : all) {
    if (table.ids.empty() || table.ids.back() != p.ref.id) {
      table.ids.push_back(p.ref.id);
      table.sizes.push_back(p.ref.size);
    }
    // Distinct chunks fit in 32 bits: 2^32 ids alone would take 128 GiB.
    table.chunks[p.at] = static_cast<std::uint32_t>(table.ids.size() - 1);
  }
  return table;
}

// Step 3: which chunks does the service lack? Asked about every distinct chunk once, at most
// `max_hashes_per_query` ids a query.
std::expected<MissingChunks, SdkError> find_missing(const Session& s, const ChunkTable& table,
                                                    std::uint64_t max_hashes_per_query) {
  std::size_t per_query =
      max_hashes_per_query == 0
          ? 1
          : static_cast<std::size_t>(std::min<std::uint64_t>(max_hashes_per_query, SIZE_MAX));
  MissingChunks missing(table);
  const auto& ids = table.ids;
  for (std::size_t start = 0; start < ids.size(); start += per_query) {
    std::size_t end = start + std::min(per_query, ids.size() - start);
    auto hashes = nlohmann::ordered_json::array();
    for (std::size_t i = start; i < end; ++i) hashes.push_back(hex_id(ids[i]));
    nlohmann::ordered_json body = {{"hashes", std::move(hashes)}};
    auto req = s.request("POST", fmt::format("ingest/sessions/{}/missing", s.session_id));
    req.builder.json(body);
    auto response = send_push_request(s.client, std::move(req.builder));
    if (!response) return std::unexpected(std::move(response.error()));
    auto reply = read_push_reply<MissingRespWire>(*response);
    if (!reply) return std::unexpected(std::move(reply.error()));
    for (const auto& hex : reply->missing) {
      auto id = decode_chunk_id(hex);
      if (!id) {
        return std::unexpected(
            SdkError::client_error(fmt::format("bad hash from server: {}", id.error())));
      }
      missing.insert(*id);
    }
  }
  return missing;
}

// Which files go whole: large ones whose data is mostly missing. Decided on the missing set
// itself, before it is emptied as chunks are placed.
std::vector<bool> streamed_files(const std::vector<FileChunks>& per_file, const ChunkTable& table,
                                 const MissingChunks& missing) {
  std::vector<bool> streamed(per_file.size(), false);
  for (std::size_t i = 0; i < per_file.size(); ++i) {
    std::uint64_t missing_bytes = 0;
    if (!missing.empty())
      for (auto c : per_file[i].chunks(table))
        if (missing.contains(c)) missing_bytes += table.sizes[c];
    streamed[i] =
        per_file[i].size >= kStreamThresholdBytes && 2 * missing_bytes >= per_file[i].size;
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
std::expected<void, SdkError> write_batches(const std::vector<PushFile>& files,
                                            std::vector<FileChunks>& per_file,
                                            const ChunkTable& table, MissingChunks& to_upload,
                                            const std::vector<bool>& streamed, BatchRing& ring,
                                            BatchReads& reads, const PublishBatch& publish,
                                            UploadCounts& counts) {
  // Reads are cut at about this size, so that a large file is read on more than one thread.
  constexpr std::uint64_t kReadPiece = 1 << 20;
  BatchReads::Read pending;
  // Waits for the batch's reads and checks; its first fault, if any.
  auto checked = [&]() -> std::expected<void, SdkError> {
    if (auto fault = reads.finish()) return std::unexpected(std::move(*fault));
    return {};
  };
  // Hands the pieces gathered to the readers.
  auto read_pending = [&] {
    if (pending.pieces.empty()) return;
    const auto next = pending.offset + pending.bytes;
    const auto file = pending.file;
    const auto segment = pending.segment;
    reads.add(std::exchange(pending, {}));
    pending = {file, next, 0, segment, ring.chunks(), {}, {}};
  };
  // Plans the reads of every chunk of a file: those that `take` accepts into records of the
  // batch, the others into a scratch buffer, since every chunk is read so that a file
  // shortened since chunking is noticed; `send` takes each full batch.
  auto upload_file = [&](std::size_t file, std::span<const std::uint32_t> chunks, auto take,
                         auto& send) -> std::expected<void, SdkError> {
    pending = {file, 0, 0, ring.chunks(), ring.chunks(), {}, {}};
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
        pending.segment = pending.first = 0;
      }
    }
    return {};
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!streamed[i]) continue;
    auto& f = per_file[i];

    std::string token = push_file_token(i, table.ids[f.chunks(table).front()]);
    std::uint64_t offset = 0;
    auto send = [&]() -> std::expected<void, SdkError> {
      if (auto k = checked(); !k) return k;
      ReadyBatch batch{ring.take(), token, f.size, offset,
                       PushProgress::Uploaded{counts.chunks, counts.bytes}};
      offset += batch.bytes.data_bytes;
      return publish(std::move(batch));
    };
    // A stream carries every chunk of its file, sent before or not.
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
        ReadyBatch{bytes, std::nullopt, 0, 0, PushProgress::Uploaded{bytes.chunks, counts.bytes}});
  };
  auto still_missing = [&](std::uint32_t c) { return to_upload.erase(c); };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (to_upload.empty()) break;
    if (auto k = upload_file(i, per_file[i].chunks(table), still_missing, send); !k) return k;
  }
  if (!ring.empty()) return send();
  // Files read after the last batch was taken are still checked for their reads.
  return checked();
}

// Step 4: uploads. The writer (a thread of its own) plans each batch, and it and the helpers
// read and check it, while the one before it is sent from this thread; the ring, gone when
// this returns, is not held while the commit's body is built.
std::expected<void, SdkError> upload_missing(const Session& s, const std::vector<PushFile>& files,
                                             std::vector<FileChunks>& per_file,
                                             const ChunkTable& table, MissingChunks& missing,
                                             const support::FastCdc& cdc,
                                             const PushOptions& options, PushOutcome& outcome) {
  // Nothing missing: no file is streamed, and nothing is read.
  if (missing.empty()) return {};
  std::vector<bool> streamed = streamed_files(per_file, table, missing);
  // What chunking and the queries freed goes back to the system before the ring's pages are
  // touched, so the two do not add up in the peak.
  ::malloc_trim(0);
  BatchRing ring(options.batch_target_bytes, cdc.max_size());
  BatchReads reads(files, table, cdc.max_size(), hash_threads(SIZE_MAX));
  UploadCounts counts;
  auto write = [&](const PublishBatch& publish) {
    return write_batches(files, per_file, table, missing, streamed, ring, reads, publish, counts);
  };
  auto send = [&](const ReadyBatch& batch) { return upload_chunk_batch(s, ring, batch, options); };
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

// Step 5: the commit.
std::expected<void, SdkError> commit_push(const Session& s, const std::vector<PushFile>& files,
                                          const std::vector<FileChunks>& per_file,
                                          const ChunkTable& table, const PushOptions& options,
                                          PushOutcome& outcome) {
  auto req = s.request("POST", "commits");
  req.builder.header_if_absent("Content-Type", "application/json");
  req.builder.body(commit_body(files, per_file, table, s.session_id, options));
  auto response = send_push_request(s.client, std::move(req.builder));
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_push_reply<CommitByReferenceResponse>(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  emit_push_progress(options.progress,
                     PushProgress{PushProgress::Committed{reply->commit, reply->ref_name}});

  outcome.trace_id = std::move(req.trace_id);
  outcome.commit = std::move(reply->commit);
  outcome.tree = std::move(reply->tree);
  outcome.ref_name = std::move(reply->ref_name);
  outcome.created = reply->created;
  return {};
}

}  // namespace

std::expected<PushOutcome, SdkError> push_files(const ArtifactStorageClient& client,
                                                std::string_view project, std::string_view repo,
                                                std::string_view git_username,
                                                std::string_view git_token,
                                                std::vector<PushFile> files, PushOptions options) {
  Session s{client, project, repo, git_username, git_token, {}};

  auto wire = start_session(s);
  if (!wire) return std::unexpected(std::move(wire.error()));
  s.session_id = wire->session_id;

  // Step 2: chunk and hash every file.
  auto cdc = support::FastCdc::create(static_cast<std::uint32_t>(wire->cdc_min_bytes),
                                      static_cast<std::uint32_t>(wire->cdc_avg_bytes),
                                      static_cast<std::uint32_t>(wire->cdc_max_bytes), 1);
  if (!cdc) return std::unexpected(SdkError::client_error("chunking failed: " + cdc.error()));
  std::vector<FileChunks> per_file(files.size());
  if (auto k = chunk_files(files, *cdc, per_file); !k) return std::unexpected(std::move(k.error()));
  std::uint64_t total_bytes = 0, total_chunks = 0;
  for (const auto& f : per_file) {
    total_bytes += f.size;
    total_chunks += f.refs.size();
  }
  emit_push_progress(options.progress,
                     PushProgress{PushProgress::Hashed{files.size(), total_chunks, total_bytes}});

  const ChunkTable table = index_chunks(per_file, total_chunks);
  auto missing = find_missing(s, table, wire->max_hashes_per_query);
  if (!missing) return std::unexpected(std::move(missing.error()));
  const std::uint64_t chunks_total = table.ids.size();
  emit_push_progress(options.progress,
                     PushProgress{PushProgress::Missing{missing->size(), chunks_total}});

  PushOutcome outcome;
  if (auto k = upload_missing(s, files, per_file, table, *missing, *cdc, options, outcome); !k)
    return std::unexpected(std::move(k.error()));
  missing->clear();

  if (auto k = commit_push(s, files, per_file, table, options, outcome); !k)
    return std::unexpected(std::move(k.error()));
  outcome.files = files.size();
  outcome.bytes_total = total_bytes;
  outcome.chunks_total = chunks_total;
  return outcome;
}

}  // namespace qm::sdk
