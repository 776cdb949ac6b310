/*
 * Checks packs, pack indexes and loose blobs on disk against the sizes and ids the caller expects,
 * and returns an error at the first mismatch. Packs share one frame check of size, signature and
 * trailer; verify_pack_file also compares a digest of the body, such as pack_body_digest computes
 * with a TrailerHasher. Indexes are read whole, while pack bodies and blobs pass through
 * fixed-size buffers. A symbolic link at the path is not followed.
 */
#include "cli/fastclone/verify.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "cli/fastclone/common.hpp"
#include "git_objects/blob_hash.hpp"
#include "git_objects/error.hpp"
#include "git_objects/pack_index.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/fd_io.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::fastclone {

namespace {

using support::Error;
using support::IoError;

// Reads exactly `n` bytes at `offset`; a short file is an unexpected end of file.
std::expected<std::string, IoError> read_exact(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  auto done = support::pread_full(fd, out.data(), n, offset);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done < n) return std::unexpected(IoError::other("failed to fill whole buffer"));
  return out;
}

ObjectId to_id(std::string_view bytes) {
  ObjectId id;
  std::copy(bytes.begin(), bytes.begin() + 20, id.bytes.begin());
  return id;
}

// The checks shared by cached and downloaded packs; on success, the trailer.
std::expected<ObjectId, Error> check_pack_frame(std::uint64_t expected_size,
                                                const ObjectId& pack_hash, const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The size is taken from the open descriptor,
  // so it and the bytes read below belong to the same file.
  support::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return std::unexpected(over(fmt::format("open {}", show(path)), IoError::last()));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0)
    return std::unexpected(over(fmt::format("stat {}", show(path)), IoError::last()));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != expected_size)
    return std::unexpected(Error(
        fmt::format("pack cache {} has {} bytes, expected {}", show(path), size, expected_size)));
  // This must come before the trailer is read: for a file of, say, 10 bytes, size - 20 would wrap
  // to a huge offset.
  if (expected_size < git_objects::kPackHeaderBytes + git_objects::kTrailerBytes)
    return std::unexpected(Error(fmt::format("pack cache {} is too short", show(path))));
  auto signature = read_exact(f.get(), 0, 4);
  if (!signature)
    return std::unexpected(over(fmt::format("read pack header {}", show(path)), signature.error()));
  if (*signature != git_objects::kPackSignature)
    return std::unexpected(Error(fmt::format("pack cache {} has bad PACK header", show(path))));
  auto trailer = read_exact(f.get(), size - 20, 20);
  if (!trailer)
    return std::unexpected(over(fmt::format("read pack trailer {}", show(path)), trailer.error()));
  auto found = to_id(*trailer);
  if (found != pack_hash)
    return std::unexpected(Error(
        fmt::format("pack cache {} trailer is {}, expected {}", show(path), found, pack_hash)));
  return found;
}

}  // namespace

// Holds back the last 20 bytes seen in tail_, since only at the end is it known that they are the
// trailer and not body. A piece of 20 bytes or more supplies a whole new tail, so the old one is
// hashed in full: a 50-byte piece adds the old tail and its own first 30 bytes. How the data is
// cut into pieces does not change the result.
void TrailerHasher::update(std::string_view data) {
  if (data.size() >= 20) {
    sha_.update(tail_);
    sha_.update(data.substr(0, data.size() - 20));
    tail_.assign(data.substr(data.size() - 20));
    return;
  }
  // A short piece joins the tail and only the excess is hashed: 20 held bytes and 8 new ones make
  // 28, of which the first 8 go to the hash. With 12 held and 5 new, nothing is hashed yet.
  tail_.append(data);
  if (tail_.size() > 20) {
    sha_.update(std::string_view(tail_).substr(0, tail_.size() - 20));
    tail_.erase(0, tail_.size() - 20);
  }
}

// The held-back tail is left out, so the digest covers the body alone; input of 20 bytes or fewer
// gives the digest of no data.
ObjectId TrailerHasher::finish() {
  return ObjectId{sha_.finish()};
}

// Reads only a few bytes, whatever the pack's size; the body is not hashed here, which is what
// verify_pack_file adds.
std::expected<void, Error> verify_cached_pack(std::uint64_t expected_size,
                                              const ObjectId& pack_hash, const fs::path& path) {
  auto frame = check_pack_frame(expected_size, pack_hash, path);
  if (!frame) return std::unexpected(frame.error());
  return {};
}

// body_digest must be the SHA-1 of this file without its last 20 bytes. The frame check ties the
// trailer to pack_hash, so a digest equal to the trailer ties the body to it too.
std::expected<void, Error> verify_pack_file(std::uint64_t expected_size, const ObjectId& pack_hash,
                                            const fs::path& path, const ObjectId& body_digest) {
  auto frame = check_pack_frame(expected_size, pack_hash, path);
  if (!frame) return std::unexpected(frame.error());
  if (body_digest != *frame)
    return std::unexpected(Error(fmt::format("pack cache {} hashes to {}, but its trailer is {}",
                                             show(path), body_digest, *frame)));
  return {};
}

std::expected<ObjectId, Error> pack_body_digest(const fs::path& path) {
  support::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return std::unexpected(over(fmt::format("open {}", show(path)), IoError::last()));
  TrailerHasher hasher;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = support::read_some(f.get(), buf.data(), buf.size());
    if (!n) return std::unexpected(over(fmt::format("read {}", show(path)), n.error()));
    if (*n == 0) break;
    hasher.update(std::string_view(buf.data(), *n));
  }
  return hasher.finish();
}

std::expected<void, Error> verify_cached_index(std::uint64_t expected_size,
                                               const ObjectId& pack_hash, const fs::path& path) {
  auto data = support::read_file(path, expected_size, {.follow_links = false});
  if (!data) return std::unexpected(over(fmt::format("read {}", show(path)), data.error()));
  std::string_view idx = *data;
  if (idx.size() != expected_size)
    return std::unexpected(Error(fmt::format("idx cache {} has {} bytes, expected {}", show(path),
                                             idx.size(), expected_size)));
  // The index ends in 40 bytes: the pack's hash, then the checksum of everything before that
  // checksum. In a 1100-byte file these start at 1060 and 1080, and the checksum covers the first
  // 1080 bytes, the pack hash included.
  if (idx.size() < 40)
    return std::unexpected(Error(fmt::format("idx cache {} is too short", show(path))));
  if (auto header = git_objects::parse_idx_header(idx); !header)
    return std::unexpected(Error::wrap(fmt::format("parse idx {}", show(path)), header.error()));
  auto pack_found = to_id(idx.substr(idx.size() - 40, 20));
  if (pack_found != pack_hash)
    return std::unexpected(Error(fmt::format("idx cache {} points at pack {}, expected {}",
                                             show(path), pack_found, pack_hash)));
  support::Sha1 sha;
  sha.update(idx.substr(0, idx.size() - 20));
  if (ObjectId{sha.finish()} != to_id(idx.substr(idx.size() - 20)))
    return std::unexpected(Error(fmt::format("idx cache {} has bad checksum", show(path))));
  return {};
}

// Inflates the object piece by piece, so a large blob is never held whole in memory, and splits it
// at the first NUL into header and contents. Only the contents are counted and passed to the
// hasher, which is given the expected size at the start.
std::expected<void, Error> verify_loose_blob(const fs::path& path, const ObjectId& blob_id,
                                             std::uint64_t expected_size) {
  support::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return std::unexpected(over(fmt::format("open {}", show(path)), IoError::last()));
  auto hasher = git_objects::new_blob_hasher(expected_size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    return std::unexpected(Error(fmt::format("inflate loose blob {}", show(path))));
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&z};
  auto inflate_error = [&](std::string why) {
    return std::unexpected(Error::wrap(fmt::format("inflate loose blob {}", show(path)),
                                       IoError::other(std::move(why))));
  };
  std::string in(32 * 1024, '\0');
  std::string out(64 * 1024, '\0');
  std::string header;
  bool header_done = false;
  std::uint64_t count = 0;
  bool stream_end = false;
  bool input_end = false;
  while (!stream_end) {
    // Refills only once zlib has used up its input. After the end of the file the loop goes on
    // without input, so that output zlib still holds comes out, until Z_BUF_ERROR with nothing
    // produced shows that no more will.
    if (z.avail_in == 0 && !input_end) {
      auto n = support::read_some(f.get(), in.data(), in.size());
      if (!n)
        return std::unexpected(over(fmt::format("inflate loose blob {}", show(path)), n.error()));
      if (*n == 0) input_end = true;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(*n);
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END)
      stream_end = true;
    else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
      return inflate_error("corrupt deflate stream");
    else if (rc == Z_MEM_ERROR)
      return inflate_error("out of memory");
    else if (rc == Z_BUF_ERROR && produced == 0 && input_end)
      break;  // the file ended early
    std::string_view piece(out.data(), produced);
    if (!header_done) {
      auto nul = piece.find('\0');
      if (nul == std::string_view::npos) {
        header.append(piece);
        // Bounds the header when no NUL turns up. The longest valid one, "blob " and a 20-digit
        // size, has 25 characters.
        if (header.size() >= 65)
          return std::unexpected(
              Error(fmt::format("loose blob {} has oversized header", show(path))));
        continue;
      }
      header.append(piece.substr(0, nul));
      if (!support::is_valid_utf8(header))
        return std::unexpected(Error::wrap(fmt::format("decode loose blob header {}", show(path)),
                                           IoError::other("invalid utf-8 sequence")));
      // Comparing the whole text fixes both the type and the decimal form: for 12 bytes "blob 12"
      // passes, but "blob 012" and "tree 12" do not.
      auto want = fmt::format("blob {}", expected_size);
      if (header != want)
        return std::unexpected(
            Error(fmt::format("loose blob {} has header {}, expected {}", show(path),
                              support::debug_quote(header), support::debug_quote(want))));
      header_done = true;
      // When one piece holds "blob 5", the NUL and "hello", nul is 6, so 7 bytes go and "hello" is
      // left to hash and count.
      piece.remove_prefix(nul + 1);
    }
    hasher.update(piece);
    count += piece.size();
  }
  // Git reads a loose object to the end of its stream and reports what follows as garbage.
  if (stream_end) {
    char extra = 0;
    std::size_t n = 0;
    // Leftover input already proves that there are extra bytes. When the stream ended exactly
    // where the buffer did, the file must be asked for one more byte to know.
    if (z.avail_in == 0) {
      auto r = support::read_some(f.get(), &extra, 1);
      if (!r)
        return std::unexpected(over(fmt::format("inflate loose blob {}", show(path)), r.error()));
      n = *r;
    }
    if (z.avail_in > 0 || n > 0)
      return std::unexpected(
          Error(fmt::format("loose blob {} has bytes after its compressed stream", show(path))));
  }
  if (!header_done)
    return std::unexpected(
        Error(fmt::format("loose blob {} is missing object header", show(path))));
  // Checked before the id, so that a wrong length is reported as such and not as a hash mismatch.
  if (count != expected_size)
    return std::unexpected(Error(
        fmt::format("loose blob {} has {} bytes, expected {}", show(path), count, expected_size)));
  // Every byte of the blob may inflate from a file cut inside the stream's checksum; git
  // refuses such an object.
  if (!stream_end)
    return std::unexpected(
        Error(fmt::format("loose blob {} ends before its compressed stream does", show(path))));
  auto id = git_objects::finish_object_id(std::move(hasher));
  if (id != blob_id)
    return std::unexpected(
        Error(fmt::format("loose blob {} hashes to {}, expected {}", show(path), id, blob_id)));
  return {};
}

}  // namespace qm::cli::fastclone
