#include "sdk/artifact_storage/push_chunks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "support/async.hpp"
#include "support/crypto.hpp"
#include "support/fs/read_file.hpp"

namespace qm::sdk::push {

std::expected<Content, support::IoError> Content::open(const PushFile& file) {
  Content c;
  if (const auto* p = std::get_if<PushSource::Path>(&file.source.value)) {
    c.name_ = &p->path;
    // What is there now may be a pipe or a device, whose open would wait for a writer (or
    // take a terminal) and whose reads are no file's content, or a kernel file: all is
    // decided on the descriptor that is then read.
    auto opened = support::open_regular_file(p->path);
    if (!opened) {
      const auto& e = opened.error();
      if (e.code.value() == EMEDIUMTYPE && support::is_not_regular(e))
        return std::unexpected(support::IoError::other(kernel_file_refusal(p->path)));
      if (support::is_changed(e))
        return std::unexpected(support::IoError::other(changed_while_read(p->path)));
      if (support::is_not_regular(e)) return std::unexpected(c.not_regular());
      // A socket cannot be opened at all, nor a device without its driver or a terminal
      // that is not there (/dev/tty without a controlling terminal).
      struct stat st {};
      if (e.code.value() == ENXIO && ::stat(p->path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(c.not_regular());
      return std::unexpected(c.fault(e));
    }
    if (p->walked) {
      if (auto changed = c.changed_since_walk(*p->walked, file_identity(opened->st)))
        return std::unexpected(std::move(*changed));
    }
    c.fd_ = std::move(opened->fd);
    c.opened_ = opened->st;
    c.size_ = static_cast<std::uint64_t>(opened->st.st_size);
    const int flags = ::fcntl(c.fd_.get(), F_GETFL);
    if (flags == -1 || ::fcntl(c.fd_.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
      return std::unexpected(c.fault(support::IoError::last()));
  } else {
    c.bytes_ = &std::get<PushSource::Bytes>(file.source.value).data;
  }
  return c;
}

std::optional<support::IoError> Content::changed_since_walk(const FileIdentity& walked,
                                                            const FileIdentity& now) const {
  if (now == walked) return std::nullopt;
  std::string_view how;
  if (now.dev != walked.dev || now.ino != walked.ino)
    how = ": another file is in its place";
  else if (now.size < walked.size)
    how = ": it is shorter than when it was read";
  else if (now.size > walked.size)
    how = ": it is longer than when it was read";
  return support::IoError::other(fmt::format("file {} changed during push{}", *name_, how));
}

std::expected<std::size_t, support::IoError> Content::read(std::uint8_t* buf, std::size_t cap) {
  if (bytes_ != nullptr) {
    std::size_t n = std::min(cap, bytes_->size() - pos_);
    std::memcpy(buf, bytes_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Never past the size the file had: what a file yields beyond it (a kernel file's,
  // whose size is 0) is no content the walk saw, and must not be sent.
  if (pos_ >= size_) {
    char extra;
    auto n = support::read_some(fd_.get(), &extra, 1);
    if (!n) return std::unexpected(fault(n.error()));
    if (*n > 0) return std::unexpected(longer());
    return 0;
  }
  cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, size_ - pos_));
  auto n = support::read_some(fd_.get(), reinterpret_cast<char*>(buf), cap);
  if (!n) return std::unexpected(fault(n.error()));
  if (*n == 0) {
    return std::unexpected(support::IoError::other(
        fmt::format("file {} changed during push: it is shorter than when it was opened", *name_)));
  }
  pos_ += *n;
  return *n;
}

std::expected<void, support::IoError> Content::read_pieces(std::span<iovec> pieces,
                                                           std::uint64_t offset) {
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

support::IoError Content::not_regular() const {
  return support::IoError::other(
      fmt::format("file {} changed during push: it is no longer a regular file", *name_));
}

support::IoError Content::longer() const {
  // A size of 0 with content behind it is how kernel files look outside /proc and /sys, but a
  // file on a disk that was written since it was opened shows it in its status, a kernel
  // file's status stays as it was.
  struct stat now {};
  const bool unchanged = ::fstat(fd_.get(), &now) == 0 && now.st_size == opened_.st_size &&
                         now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
                         now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec &&
                         now.st_ctim.tv_sec == opened_.st_ctim.tv_sec &&
                         now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
  if (size_ == 0 && unchanged) return support::IoError::other(kernel_file_refusal(*name_));
  return support::IoError::other(
      fmt::format("file {} changed during push: it is longer than when it was opened", *name_));
}

support::IoError Content::fault(const support::IoError& e) const {
  return support::read_failure(*name_, e);
}

namespace {

// `sha` starts over after each digest, so one per thread serves every chunk.
ChunkId chunk_id(support::Sha256& sha, const std::uint8_t* data, std::size_t size) {
  sha.update({reinterpret_cast<const char*>(data), size});
  return sha.finish();
}

}  // namespace

unsigned hash_threads(std::size_t items) {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min({cores, std::size_t{8}, items})));
}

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

}  // namespace qm::sdk::push
