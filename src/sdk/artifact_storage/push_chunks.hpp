#pragma once

// The push's chunk index (step 2, and what step 3 answers): every file cut into
// content-defined chunks named by their SHA-256, the distinct chunks in one sorted table that
// the files name by index, and the marks of those the service lacks.

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sdk/artifact_storage/push.hpp"
#include "sdk/error.hpp"
#include "support/error.hpp"
#include "support/fastcdc.hpp"
#include "support/fs/fd_io.hpp"

namespace qm::sdk::push {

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
  MissingChunks() = default;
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
  const ChunkTable* table_ = nullptr;
  std::vector<bool> marks_;
  std::set<ChunkId> others_;
  std::size_t count_ = 0;
};

// One opening of a file's content: a local file read with plain reads, or a byte buffer.
class Content {
 public:
  // Every fault names the file: a push of many files is otherwise no help to find it.
  static std::expected<Content, support::IoError> open(const PushFile& file);
  Content(Content&&) noexcept = default;
  Content& operator=(Content&&) = delete;

  // Up to `cap` bytes; 0 at the end. A local file yields exactly the size it had when it
  // was opened: more or fewer bytes is an error naming it.
  std::expected<std::size_t, support::IoError> read(std::uint8_t* buf, std::size_t cap);

  // Fills every piece, in order, with the bytes from `offset` on; a short content is an
  // error. Pieces of one file are read with as few calls as the system allows.
  std::expected<void, support::IoError> read_pieces(std::span<iovec> pieces, std::uint64_t offset);

 private:
  Content() = default;
  support::IoError fault(const support::IoError& e) const;
  support::IoError not_regular() const;
  support::IoError longer() const;
  // Why the file now open is not the one the walk saw, if it is not.
  std::optional<support::IoError> changed_since_walk(const FileIdentity& walked,
                                                     const FileIdentity& now) const;
  const std::string* name_ = nullptr;  // a local file's path
  support::UniqueFd fd_;
  const std::string* bytes_ = nullptr;
  std::size_t pos_ = 0;
  std::uint64_t size_ = 0;  // a local file's size when opened
  struct stat opened_ {};   // and its status then
};

// One file's chunks.
struct FileChunks {
  std::vector<ChunkRef> refs;        // as cut, until they are indexed
  std::size_t first = 0, count = 0;  // the file's place in the table's list of chunks
  std::uint64_t size = 0;
  std::optional<std::string> file_token;

  std::span<const std::uint32_t> chunks(const ChunkTable& table) const {
    return std::span(table.chunks).subspan(first, count);
  }
};

// What the upload and the commit work from: the files, their chunks, the table of the
// distinct chunks, the missing set (emptied as its chunks are placed in batches) and which
// files go whole. It stays where it is made: the missing set's marks point into the table.
struct PushPlan {
  explicit PushPlan(std::vector<PushFile> files)
      : files(std::move(files)), per_file(this->files.size()) {}
  PushPlan(const PushPlan&) = delete;
  PushPlan& operator=(const PushPlan&) = delete;

  std::vector<PushFile> files;
  std::vector<FileChunks> per_file;
  ChunkTable table;
  MissingChunks missing;
  std::vector<bool> streamed;  // decided when the uploads start; empty with nothing missing
};

// Hashing threads: one per core, at most eight and no more than there is work for.
unsigned hash_threads(std::size_t items);

// Step 2 over all files at once: each file is read once, through a chunker buffer that its
// thread reuses, and each chunk hashed as it is cut; the chunk lists land in file order.
[[nodiscard]] std::expected<void, SdkError> chunk_files(const std::vector<PushFile>& files,
                                                        const support::FastCdc& cdc,
                                                        std::vector<FileChunks>& per_file);

// The chunk table of every file's chunks, each file's list replaced by indices into it.
ChunkTable index_chunks(std::vector<FileChunks>& per_file, std::uint64_t total_chunks);

}  // namespace qm::sdk::push
