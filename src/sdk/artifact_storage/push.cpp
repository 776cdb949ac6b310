#include "sdk/artifact_storage/push.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "sdk/artifact_storage/push_batch.hpp"
#include "sdk/artifact_storage/records.hpp"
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
  static std::expected<Content, support::IoError> open(const PushSource& source) {
    Content c;
    if (const auto* p = std::get_if<PushSource::Path>(&source.value)) {
      c.fd_.reset(::open(p->path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!c.fd_.valid()) return std::unexpected(support::IoError::last());
    } else {
      c.bytes_ = &std::get<PushSource::Bytes>(source.value).data;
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
    return support::read_some(fd_.get(), reinterpret_cast<char*>(buf), cap);
  }

  // Fills every piece, in order, with the next bytes; a short content is an error. Pieces
  // of one file are read with as few calls as the system allows.
  std::expected<void, support::IoError> read_pieces(std::span<iovec> pieces) {
    while (!pieces.empty()) {
      std::size_t n = 0;
      if (bytes_ != nullptr) {
        n = std::min(pieces.front().iov_len, bytes_->size() - pos_);
        std::memcpy(pieces.front().iov_base, bytes_->data() + pos_, n);
        pos_ += n;
      } else {
        ssize_t got = ::readv(fd_.get(), pieces.data(),
                              static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX)));
        if (got < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(support::IoError::last());
        }
        n = static_cast<std::size_t>(got);
      }
      if (n == 0) return std::unexpected(support::IoError::other("failed to fill whole buffer"));
      while (!pieces.empty() && n >= pieces.front().iov_len) {
        n -= pieces.front().iov_len;
        pieces = pieces.subspan(1);
      }
      if (n > 0) {
        pieces.front().iov_base = static_cast<std::uint8_t*>(pieces.front().iov_base) + n;
        pieces.front().iov_len -= n;
      }
    }
    return {};
  }

 private:
  Content() = default;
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

// Runs `work(item, thread)` once for each item below `n` on `threads` threads, this one among
// them; items are handed out in order, so the earliest ones are done first.
void run_parallel(std::size_t n, unsigned threads,
                  const std::function<void(std::size_t item, unsigned thread)>& work) {
  std::atomic<std::size_t> next{0};
  auto loop = [&](unsigned thread) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i, thread);
  };
  std::vector<std::jthread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(loop, t);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones running (this one at least) do all the work.
  }
  loop(0);
}

// The failure of the earliest item that failed, as a run in list order would have met it.
class FirstFailure {
 public:
  void set(std::size_t item, SdkError error) {
    std::lock_guard lock(mutex_);
    if (item >= item_) return;
    item_ = item;
    error_ = std::move(error);
    earliest_.store(item, std::memory_order_relaxed);
  }
  // Items after a failed one need no work.
  bool moot(std::size_t item) const { return item > earliest_.load(std::memory_order_relaxed); }
  std::optional<SdkError> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::size_t item_ = SIZE_MAX;
  std::atomic<std::size_t> earliest_{SIZE_MAX};
  std::optional<SdkError> error_;
};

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
  FirstFailure failure;
  run_parallel(files.size(), threads, [&](std::size_t i, unsigned thread) {
    if (failure.moot(i)) return;
    auto content = Content::open(files[i].source);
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

// The records of a batch, checked before it is sent: each must still be the chunk that was
// negotiated, since uploading changed bytes under the old id would store data under an
// address it does not match. The check hashes the bytes in the batch, the ones that go out.
class BatchCheck {
 public:
  BatchCheck(const std::vector<PushFile>& files, unsigned threads)
      : files_(files), threads_(threads) {
    for (unsigned t = 0; t < threads; ++t) hashers_.push_back(std::make_unique<support::Sha256>());
  }

  void add(std::size_t file, const ChunkId& id, const std::uint8_t* data, std::uint32_t size) {
    records_.push_back({file, &id, data, size});
  }

  std::expected<void, SdkError> run() {
    FirstFailure failure;
    const auto threads = std::min<unsigned>(threads_, hash_threads(records_.size()));
    run_parallel(records_.size(), threads, [&](std::size_t i, unsigned thread) {
      if (failure.moot(i)) return;
      const Record& r = records_[i];
      if (chunk_id(*hashers_[thread], r.data, r.size) != *r.id) {
        failure.set(i, SdkError(support::IoError::other(
                           fmt::format("file {} changed during push", describe(files_[r.file])))));
      }
    });
    records_.clear();
    if (auto error = failure.take()) return std::unexpected(std::move(*error));
    return {};
  }

 private:
  struct Record {
    std::size_t file;
    const ChunkId* id;
    const std::uint8_t* data;
    std::uint32_t size;
  };
  const std::vector<PushFile>& files_;
  unsigned threads_;
  std::vector<std::unique_ptr<support::Sha256>> hashers_;
  std::vector<Record> records_;
};

// A failed read after records still unchecked: a changed chunk before it is the earlier fault.
SdkError read_failure(BatchCheck& check, support::IoError error) {
  if (auto v = check.run(); !v) return std::move(v.error());
  return SdkError(std::move(error));
}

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

struct StreamTriple {
  std::string_view file_token;
  std::uint64_t file_total;
  std::uint64_t file_offset;
};

// The batch is sent from its own buffer, which stays with the push for the next batch.
std::expected<void, SdkError> upload_chunk_batch(const Session& s, const ChunkBatch& batch,
                                                 std::optional<StreamTriple> stream) {
  std::string suffix =
      stream
          ? fmt::format("ingest/sessions/{}/chunks?file={}&file_total={}&file_offset={}",
                        s.session_id, stream->file_token, stream->file_total, stream->file_offset)
          : fmt::format("ingest/sessions/{}/chunks", s.session_id);
  auto req = s.request("PUT", suffix);
  auto bytes = batch.bytes();
  req.builder.body(support::StreamBody{
      [bytes, pos = std::size_t{0}](
          char* buf, std::size_t cap) mutable -> std::expected<std::size_t, support::IoError> {
        std::size_t n = std::min(cap, bytes.size() - pos);
        std::memcpy(buf, bytes.data() + pos, n);
        pos += n;
        return n;
      },
      bytes.size()});
  auto response = send_push_request(s.client, std::move(req.builder));
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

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

// Step 4: uploads, through one batch buffer, gone when this returns so that it is not held
// while the commit's body is built. First pass: the streamed files whole; second pass: every
// chunk still missing, once, in shared batches. The missing set, emptied as chunks are
// placed, is the to-upload set (no copy of it is held).
std::expected<void, SdkError> upload_missing(const Session& s, const std::vector<PushFile>& files,
                                             std::vector<FileChunks>& per_file,
                                             const ChunkTable& table, MissingChunks& missing,
                                             const support::FastCdc& cdc,
                                             const PushOptions& options, PushOutcome& outcome) {
  std::vector<bool> streamed = streamed_files(per_file, table, missing);
  MissingChunks& to_upload = missing;
  // What chunking and the queries freed goes back to the system before the batch's pages
  // are touched, so the two do not add up in the peak.
  ::malloc_trim(0);
  ChunkBatch batch(options.batch_target_bytes, cdc.max_size());
  BatchCheck check(files, hash_threads(SIZE_MAX));
  std::vector<iovec> pieces;
  std::vector<std::pair<std::uint32_t, const std::uint8_t*>> kept;
  std::unique_ptr<std::uint8_t[]> scratch;
  // Reads every chunk of a file, each full batch's worth with one call: those that `take`
  // accepts into records of the batch (checked before it is sent), the others into a
  // scratch buffer, since every chunk is read so that a file shortened since chunking is
  // noticed; `send` takes each full batch.
  auto upload_file = [&](Content& content, std::size_t file, std::span<const std::uint32_t> chunks,
                         auto take, auto& send) -> std::expected<void, SdkError> {
    for (std::size_t k = 0; k < chunks.size();) {
      pieces.clear();
      kept.clear();
      do {
        const std::uint32_t c = chunks[k++];
        const std::uint32_t size = table.sizes[c];
        if (take(c)) {
          std::uint8_t* data = batch.add(table.ids[c], size);
          pieces.push_back({data, size});
          kept.push_back({c, data});
          outcome.chunks_uploaded += 1;
          outcome.bytes_uploaded += size;
        } else {
          if (!scratch) scratch = std::make_unique_for_overwrite<std::uint8_t[]>(cdc.max_size());
          pieces.push_back({scratch.get(), size});
        }
      } while (k < chunks.size() && !batch.full());
      if (auto r = content.read_pieces(pieces); !r)
        return std::unexpected(read_failure(check, std::move(r.error())));
      for (const auto& [c, data] : kept) check.add(file, table.ids[c], data, table.sizes[c]);
      if (batch.full())
        if (auto sent = send(); !sent) return sent;
    }
    return {};
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!streamed[i]) continue;
    auto& f = per_file[i];

    std::string token = push_file_token(i, table.ids[f.chunks(table).front()]);
    auto content = Content::open(files[i].source);
    if (!content) return std::unexpected(SdkError(std::move(content.error())));
    std::uint64_t offset = 0;
    auto send = [&]() -> std::expected<void, SdkError> {
      if (auto v = check.run(); !v) return v;
      auto sent = upload_chunk_batch(s, batch, StreamTriple{token, f.size, offset});
      if (!sent) return sent;
      offset += batch.data_bytes();
      batch.clear();
      emit_push_progress(options.progress, PushProgress{PushProgress::Uploaded{
                                               outcome.chunks_uploaded, outcome.bytes_uploaded}});
      return {};
    };
    // A stream carries every chunk of its file, sent before or not.
    auto every = [&](std::uint32_t c) {
      to_upload.erase(c);
      return true;
    };
    if (auto k = upload_file(*content, i, f.chunks(table), every, send); !k)
      return std::unexpected(std::move(k.error()));
    if (!batch.empty())
      if (auto k = send(); !k) return std::unexpected(std::move(k.error()));
    f.file_token = std::move(token);
  }

  // Second pass: every chunk still missing, once, in shared batches.
  {
    auto send = [&]() -> std::expected<void, SdkError> {
      if (auto v = check.run(); !v) return v;
      auto sent = upload_chunk_batch(s, batch, std::nullopt);
      if (!sent) return sent;
      emit_push_progress(options.progress, PushProgress{PushProgress::Uploaded{
                                               batch.chunks(), outcome.bytes_uploaded}});
      batch.clear();
      return {};
    };
    auto still_missing = [&](std::uint32_t c) { return to_upload.erase(c); };
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (to_upload.empty()) break;
      auto content = Content::open(files[i].source);
      if (!content) return std::unexpected(read_failure(check, std::move(content.error())));
      if (auto k = upload_file(*content, i, per_file[i].chunks(table), still_missing, send); !k)
        return std::unexpected(std::move(k.error()));
    }
    if (!batch.empty())
      if (auto k = send(); !k) return std::unexpected(std::move(k.error()));
  }
  return {};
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
