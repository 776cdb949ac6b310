/*
 * Writes gzip streams to a descriptor and tar archives to a sink. The gzip side pushes input
 * through one deflate stream and a fixed output buffer, and its finish must be called to end the
 * stream. The tar side is called per entry as begin_entry, write_data any number of times, then
 * end_entry, with finish after the last entry; the running byte count between those calls decides
 * the padding.
 */
#include "support/tar_gz.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/fs/fd_io.hpp"

namespace qm::support {

// ---- gzip ----

struct GzipWriter::State {
  z_stream z{};
  // zlib keeps a pointer to this header, and its internal state points back to z, so a State must
  // stay at one address. Moving a GzipWriter only hands over the unique_ptr.
  gz_header header{};
  int fd = -1;
  bool finished = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);

  ~State() { deflateEnd(&z); }

  std::expected<void, IoError> drain(std::size_t n) {
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(out.data()), n));
  }

  std::expected<void, IoError> run(int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      // Z_BUF_ERROR is let through: it only means there was nothing left to do, as when the
      // previous round filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) return std::unexpected(IoError::other("gzip compression failed"));
      if (auto r = drain(out.size() - z.avail_out); !r) return r;
      if (flush == Z_FINISH && rc == Z_STREAM_END) return {};
    } while (z.avail_out == 0 || (flush == Z_FINISH));
    return {};
  }
};

GzipWriter::GzipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;
GzipWriter::~GzipWriter() = default;

std::expected<GzipWriter, IoError> GzipWriter::to_fd(int fd, int level) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  // 15 window bits plus 16: a gzip wrapper instead of a zlib one.
  if (deflateInit2(&s->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(IoError::other("gzip compressor could not be set up"));
  }
  s->header.time = 0;
  s->header.os = 255;
  if (deflateSetHeader(&s->z, &s->header) != Z_OK) {
    return std::unexpected(IoError::other("gzip header could not be set"));
  }
  return GzipWriter(std::move(s));
}

std::expected<void, IoError> GzipWriter::write(std::string_view data) {
  auto& s = *state_;
  while (!data.empty()) {
    // avail_in is 32-bit; feed huge spans in pieces.
    std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.z.avail_in = static_cast<uInt>(piece);
    if (auto r = s.run(Z_NO_FLUSH); !r) return r;
    data.remove_prefix(piece);
  }
  return {};
}

std::expected<void, IoError> GzipWriter::finish() {
  auto& s = *state_;
  // A repeated call returns here, since the ended stream takes no further deflate.
  if (s.finished) return {};
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  if (auto r = s.run(Z_FINISH); !r) return r;
  s.finished = true;
  return {};
}

// ---- tar ----

namespace {

constexpr std::size_t kBlock = 512;

// Octal with leading zeros in `width - 1` digits and a NUL, or base-256 when it does not fit.
void put_number(char* field, std::size_t width, std::uint64_t value) {
  // The first value that no longer fits in octal: 8^7 = 2097152 for width 8, and 8^11 (8 GiB) for
  // width 12.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i + 1 < width; ++i) limit *= 8;
  if (value < limit) {
    std::size_t digits = width - 1;
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  // Filled from the low byte backwards: 2097152 (0x200000) in width 8 puts 0x20 in field[5] and
  // leaves the marker in field[0] alone.
  for (std::size_t i = width; i-- > 1 && value;) {
    field[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

std::string header_block(std::string_view name, std::uint64_t mode, std::uint64_t uid,
                         std::uint64_t gid, std::uint64_t size, std::uint64_t mtime, char type) {
  std::string b(kBlock, '\0');
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_number(&b[100], 8, mode);
  put_number(&b[108], 8, uid);
  put_number(&b[116], 8, gid);
  put_number(&b[124], 12, size);
  put_number(&b[136], 12, mtime);
  b[156] = type;
  std::memcpy(&b[257], "ustar  ", 8);  // GNU magic "ustar " and version " \0"
  b[264] = '\0';
  put_number(&b[329], 8, 0);  // device numbers
  put_number(&b[337], 8, 0);
  // The checksum is defined with its own field read as spaces, so they must be in place before the
  // sum. At most 512 * 255 = 130560, it fits in six octal digits.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six octal digits, a NUL and a space, as GNU tar writes it.
  for (int i = 5; i >= 0; --i) {
    b[148 + i] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

}  // namespace

std::string tar_header_blocks(const TarHeader& h) {
  std::string out;
  if (h.name.size() > 100) {
    // A 150-byte name gives len 151, padded to one block, so the result is three blocks: this
    // header, the name, and the real header with the name's first 100 bytes.
    std::uint64_t len = h.name.size() + 1;  // the name and its NUL
    out += header_block("././@LongLink", 0644, 0, 0, len, 0, 'L');
    std::size_t start = out.size();
    out += h.name;
    out.resize(start + ((len + kBlock - 1) / kBlock) * kBlock, '\0');
  }
  // A time before 1970 becomes 0, as the cast would turn it into a huge number.
  std::uint64_t mtime = h.mtime < 0 ? 0 : static_cast<std::uint64_t>(h.mtime);
  out += header_block(h.name, h.mode, h.uid, h.gid, h.size, mtime, h.type);
  return out;
}

std::expected<void, IoError> TarWriter::begin_entry(const TarHeader& header) {
  entry_written_ = 0;
  // The size goes out ahead of the data, so it must equal the total then passed to write_data, or
  // readers lose the next header.
  return sink_(tar_header_blocks(header));
}

std::expected<void, IoError> TarWriter::write_data(std::string_view data) {
  entry_written_ += data.size();
  return sink_(data);
}

std::expected<void, IoError> TarWriter::end_entry() {
  static const char zeros[kBlock] = {};
  // After 1000 bytes the remainder is 488, so 24 zeros follow; after 512, or none, nothing does.
  std::size_t rem = entry_written_ % kBlock;
  entry_written_ = 0;
  if (rem == 0) return {};
  return sink_(std::string_view(zeros, kBlock - rem));
}

std::expected<void, IoError> TarWriter::finish() {
  // Two zero blocks mark the end of the archive.
  static const char zeros[2 * kBlock] = {};
  return sink_(std::string_view(zeros, sizeof zeros));
}

}  // namespace qm::support
