#pragma once

// FastCDC 2020 content-defined chunking: the common gear table (MD5-derived), the mask
// table indexed by bits, normalised chunking with the two-bytes-a-step loop, and a
// streaming chunker whose cut points do not depend on how the input's reads are split.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace qm::support {

// Bounds of the algorithm's sizes, each inclusive.
inline constexpr std::uint32_t kFastCdcMinLow = 64, kFastCdcMinHigh = 1048576;
inline constexpr std::uint32_t kFastCdcAvgLow = 256, kFastCdcAvgHigh = 4194304;
inline constexpr std::uint32_t kFastCdcMaxLow = 1024, kFastCdcMaxHigh = 16777216;

extern const std::uint64_t kFastCdcGear[256];
extern const std::uint64_t kFastCdcMasks[26];

class FastCdc {
 public:
  // Fails with a text naming the violated bound, such as "minimum chunk size 63 is below 64".
  [[nodiscard]] static std::expected<FastCdc, std::string> create(std::uint32_t min_size,
                                                                  std::uint32_t avg_size,
                                                                  std::uint32_t max_size,
                                                                  unsigned level = 1);

  // Length of the next chunk, given all `n` remaining bytes of the content, or at least
  // `window()` of them when more follow.
  std::size_t cut(const std::uint8_t* data, std::size_t n) const;

  // Bytes a streaming reader must hold before each cut: the maximum size, or one more than
  // the minimum when that is larger, so that "is the rest at most the minimum" and the cut
  // at the maximum are both decided exactly as on the whole content.
  std::size_t window() const;

  std::uint32_t min_size() const { return min_; }
  std::uint32_t avg_size() const { return avg_; }
  std::uint32_t max_size() const { return max_; }

 private:
  std::uint32_t min_ = 0, avg_ = 0, max_ = 0;
  std::uint64_t mask_s_ = 0, mask_l_ = 0;
};

// Every chunk length of a whole buffer, in order.
std::vector<std::size_t> fastcdc_chunk_lengths(const FastCdc& cdc,
                                               std::span<const std::uint8_t> data);

// Fills up to `cap` bytes; 0 means the end of the content.
using ByteReader =
    std::function<std::expected<std::size_t, IoError>(std::uint8_t* buf, std::size_t cap)>;

// Cuts a content read piecewise, holding at most about twice `window()` bytes.
class FastCdcStream {
 public:
  FastCdcStream(const FastCdc& cdc, ByteReader read);

  // The next chunk, valid until the next call; empty at the end of the content.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, IoError> next();

  // Starts on another content, keeping the buffer.
  void reset(ByteReader read);

 private:
  [[nodiscard]] std::expected<void, IoError> fill();

  FastCdc cdc_;
  ByteReader read_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace qm::support
